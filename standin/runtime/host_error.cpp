#include "standin/runtime/host_error.h"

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
    }
    return "error";
}

std::string_view mnemonic(WarningId id) {
    switch (id) {
        case WarningId::UninitializedVariable: return "uninitializedVariable";
        case WarningId::UnassignedOutput: return "unassignedOutput";
        case WarningId::General: return "warning";
    }
    return "warning";
}

HostError::HostError(ErrorId id, std::string message) : std::runtime_error(std::move(message)), id_(id) {}

std::string HostError::identifier() const { return "wavedenoise:" + std::string(mnemonic(id_)); }

void raise(ErrorId id, std::string message) { throw HostError(id, std::move(message)); }

void warn(WarningId id, const std::string& message) {
    services().warning("wavedenoise:" + std::string(mnemonic(id)), message);
}

}  // namespace wd
