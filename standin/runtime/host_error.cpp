/*
 * Builds and classifies the host's errors and passes on its warnings. raise throws a HostError
 * whose identifier is made from the id's mnemonic, and current_error turns the exception in flight
 * back into a HostError. Warnings share the identifier prefix but go to the services object
 * instead of being thrown here.
 */
#include "standin/runtime/host_error.h"

#include <new>

#include "standin/runtime/services.h"

namespace wd {

std::string_view mnemonic(ErrorId id) {
    switch (id) {
        case ErrorId::UserError: return "error";
        case ErrorId::UndefinedVariable: return "undefinedVariable";
        case ErrorId::IndexOutOfRange: return "indexOutOfRange";
        case ErrorId::BadIndex: return "badIndex";
        case ErrorId::DimensionMismatch: return "dimensionMismatch";
        case ErrorId::BadArgument: return "badArgument";
        case ErrorId::UndefinedFunction: return "undefinedFunction";
        case ErrorId::FileError: return "fileError";
        case ErrorId::NotAvailable: return "notAvailable";
        case ErrorId::OutOfMemory: return "outOfMemory";
        case ErrorId::GeneratorFailed: return "randFailed";
        // Shares its mnemonic with UserError, so the mnemonic cannot tell the two apart; a
        // forwarded error's own identifier is kept in the HostError.
        case ErrorId::Forwarded: return "error";
        case ErrorId::Internal: return "internal";
    }
    return "error";
}

std::string_view mnemonic(WarningId id) {
    switch (id) {
        case WarningId::UninitializedVariable: return "uninitializedVariable";
        case WarningId::UnassignedOutput: return "unassignedOutput";
        case WarningId::LeakedArrays: return "leakedArrays";
        case WarningId::General: return "warning";
    }
    return "warning";
}

std::string identifier(ErrorId id) { return "wavedenoise:" + std::string(mnemonic(id)); }

// The wd:: is needed: inside the class, identifier names the member function and hides the free
// one.
HostError::HostError(ErrorId id, std::string message)
    : std::runtime_error(std::move(message)), id_(id), identifier_(wd::identifier(id)) {}

HostError::HostError(std::string identifier, std::string message)
    : std::runtime_error(std::move(message)), id_(ErrorId::Forwarded), identifier_(std::move(identifier)) {}

void raise(ErrorId id, std::string message) { throw HostError(id, std::move(message)); }

void raise_out_of_memory() { raise(ErrorId::OutOfMemory, std::string(out_of_memory_text)); }

HostError current_error() noexcept {
    try {
        // Rethrowing lets the handlers sort the exception by type; with none in flight it ends the
        // program through std::terminate. HostError and bad_alloc must come before std::exception,
        // their common base, which would otherwise catch both.
        throw;
    } catch (const HostError& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return HostError(ErrorId::OutOfMemory, std::string(out_of_memory_text));
    } catch (const std::exception& e) {
        return HostError(ErrorId::Internal, std::string("Internal error: ") + e.what());
    } catch (...) {
        return HostError(ErrorId::Internal, "Internal error: the call ended with an unexpected exception.");
    }
}

std::string identifier(WarningId id) { return "wavedenoise:" + std::string(mnemonic(id)); }

void warn(WarningId id, const std::string& message) { services().warning(identifier(id), message); }

}  // namespace wd
