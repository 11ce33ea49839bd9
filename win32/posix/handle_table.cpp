// The table of open ports: a handle is the address of its port object, valid
// only while it is in the table, so stale or foreign handles are refused.
#include "posix/comm_port.h"

#include "posix/last_error.h"

#include <algorithm>
#include <vector>

namespace {

// A program holds one port at a time; a list is all the table needs.
std::vector<std::unique_ptr<CommPort>>& Table()
{
    static std::vector<std::unique_ptr<CommPort>> table;
    return table;
}

std::vector<std::unique_ptr<CommPort>>::iterator Find(HANDLE handle)
{
    auto& table = Table();
    return std::find_if(table.begin(), table.end(), [handle](const auto& port) { return port.get() == handle; });
}

}  // namespace

HANDLE RegisterPort(std::unique_ptr<CommPort> port)
{
    Table().push_back(std::move(port));
    return Table().back().get();
}

CommPort* FindPort(HANDLE handle)
{
    const auto found = Find(handle);
    if (found != Table().end())
        return found->get();
    FailWith(ERROR_INVALID_HANDLE);
    return nullptr;
}

CommPort* FindTerminal(HANDLE handle)
{
    CommPort* port = FindPort(handle);
    if (port != nullptr && !port->isTerminal) {
        FailWith(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return port;
}

std::unique_ptr<CommPort> UnregisterPort(HANDLE handle)
{
    const auto found = Find(handle);
    if (found == Table().end()) {
        FailWith(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto port = std::move(*found);
    Table().erase(found);
    return port;
}
