#include "kinetra/sim/RegisterRequest.h"

namespace kinetra::sim {

bool Addresses(const Request& request, std::uint8_t nodeId) {
    return request.nodeId == kBroadcastNodeId || request.nodeId == nodeId;
}

std::optional<RegisterValue> ServeRequest(SimDrive& drive, const Request& request) {
    if (request.write) {
        drive.Write(request.index, request.subindex, request.value);
        return std::nullopt;
    }
    return drive.Read(request.index, request.subindex);
}

bool SendsByItself(const SimDrive& drive, const DriveEvent& event) {
    return event.kind == DriveEvent::Kind::kValueChanged && drive.Powered() && drive.StatuswordOnChange();
}

}  // namespace kinetra::sim
