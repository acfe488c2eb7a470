// Helpers shared by the export files.
#pragma once

#include <memory>

#include "Backend.h"
#include "Node.h"
#include "kinetra/dravex/dravex2.h"

namespace kinetra::dravex {

// Runs an export's body; an exception (out of memory, a failed lock) never crosses the C boundary
// and becomes DRX_ERR_FAILED.
template <typename Body>
int Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return DRX_ERR_FAILED;
    }
}

// Guarded, on the connected node of the handle: the look-up's error when there is none, else the
// body's result.
template <typename Body>
int GuardedOnNode(int nodeHandle, Body&& body) noexcept {
    return Guarded([&] {
        std::shared_ptr<NodeRecord> node;
        const int found = FindConnectedNode(nodeHandle, &node);
        return found != DRX_OK ? found : body(node);
    });
}

// A back-end result as the exports return it.
inline int FromBackend(int result) {
    return result == 0 ? DRX_OK : DrxBackendError(result);
}

// Resolves one back-end function of the library handle; null when the handle is unknown or freed or
// the back-end lacks the function.
template <typename Fn>
Fn ResolveBackend(const std::shared_ptr<BackendLibrary>& library, backend::BackendFunction function) {
    return library == nullptr ? nullptr : library->Resolve<Fn>(function);
}

}  // namespace kinetra::dravex
