// The table of live handles: a handle is the address of its port object, valid
// only while it is in the table, so stale or foreign handles are refused.
#include "posix/comm_port.h"

#include "posix/last_error.h"

#include <mutex>
#include <unordered_map>

namespace {

std::mutex tableLock;

std::unordered_map<HANDLE, std::shared_ptr<CommPort>>& Table()
{
    static std::unordered_map<HANDLE, std::shared_ptr<CommPort>> table;
    return table;
}

}  // namespace

HANDLE RegisterPort(std::unique_ptr<CommPort> port)
{
    std::shared_ptr<CommPort> shared(std::move(port));
    HANDLE handle = shared.get();
    const std::lock_guard guard(tableLock);
    Table().emplace(handle, std::move(shared));
    return handle;
}

std::shared_ptr<CommPort> FindPort(HANDLE handle)
{
    {
        const std::lock_guard guard(tableLock);
        const auto found = Table().find(handle);
        if (found != Table().end())
            return found->second;
    }
    FailWith(ERROR_INVALID_HANDLE);
    return nullptr;
}

std::shared_ptr<CommPort> FindTerminal(HANDLE handle)
{
    auto port = FindPort(handle);
    if (port && !port->isTerminal) {
        FailWith(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return port;
}

std::shared_ptr<CommPort> UnregisterPort(HANDLE handle)
{
    {
        const std::lock_guard guard(tableLock);
        const auto found = Table().find(handle);
        if (found != Table().end()) {
            auto port = std::move(found->second);
            Table().erase(found);
            return port;
        }
    }
    FailWith(ERROR_INVALID_HANDLE);
    return nullptr;
}
