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
};

std::string_view mnemonic(ErrorId id);

class HostError : public std::runtime_error {
public:
    HostError(ErrorId id, std::string message);
    ErrorId id() const { return id_; }
    std::string identifier() const;   // "wavedenoise:<mnemonic>"

private:
    ErrorId id_;
};

[[noreturn]] void raise(ErrorId id, std::string message);

// Warning identifiers, reported through the host services.
enum class WarningId { UninitializedVariable, UnassignedOutput, General };
std::string_view mnemonic(WarningId id);
void warn(WarningId id, const std::string& message);

}  // namespace wd
