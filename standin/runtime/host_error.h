// The one error type of the stand-in host, and the table of its identifiers.
//
// A host error unwinds through the library, which has no handler, to the
// host's call boundary; each front end turns it into its own form (a message
// on stderr and an exit code, an Octave error).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace wd {

// Identifiers are "wavedenoise:<mnemonic>"; every raise site names one of these.
enum class ErrorId {
    UserError,          // mlfError: a message raised by the library itself
    UndefinedVariable,  // read of an absent input or undefined variable
    IndexOutOfRange,    // index beyond the array
    BadIndex,           // zero, negative or fractional index
    DimensionMismatch,  // operands or assignment of incompatible sizes
    BadArgument,        // a value an operation or host function cannot take
    UndefinedFunction,  // by-name call of a function the host does not have
    FileError,          // MAT-file or image file cannot be read or written
    NotAvailable,       // a function this build does not provide
    OutOfMemory,
    GeneratorFailed,  // the front end's random generator gave no numbers
    Forwarded,        // an error of the front end's own host, with its own identifier
    Internal,         // a fault of the host itself, not of the call
};

std::string_view mnemonic(ErrorId id);
std::string identifier(ErrorId id);  // "wavedenoise:<mnemonic>"

// The text of every out-of-memory error.
inline constexpr std::string_view out_of_memory_text = "Out of memory. Type HELP MEMORY for your options.";

class HostError : public std::runtime_error {
public:
    HostError(ErrorId id, std::string message);
    // An error forwarded from the front end's own host under its identifier.
    HostError(std::string identifier, std::string message);
    ErrorId id() const { return id_; }
    const std::string& identifier() const { return identifier_; }  // "wavedenoise:<mnemonic>"

private:
    ErrorId id_;
    std::string identifier_;
};

[[noreturn]] void raise(ErrorId id, std::string message);
[[noreturn]] void raise_out_of_memory();

// The host error that the exception being handled stands for: a host error
// as it is, running out of memory as OutOfMemory, anything else as Internal.
// Call it only inside a catch block.
HostError current_error() noexcept;

// Warning identifiers, reported through the host services.
enum class WarningId { UninitializedVariable, UnassignedOutput, LeakedArrays, General };
std::string_view mnemonic(WarningId id);
std::string identifier(WarningId id);  // "wavedenoise:<mnemonic>"
void warn(WarningId id, const std::string& message);

}  // namespace wd
