// The table of open ports: a handle is the address of its port object, valid
// only while it is in the table, so stale or foreign handles are refused.
#include "posix/comm_port.h"

#include "posix/last_error.h"

#include <algorithm>
#include <vector>

namespace {

// A program holds one port at a time; a list is all the table needs.
std::vector<std::unique_ptr<CommPort>>& port_table()
{
    static std::vector<std::unique_ptr<CommPort>> table;
    return table;
}

std::vector<std::unique_ptr<CommPort>>::iterator find_entry(HANDLE handle)
{
    auto& table = port_table();
    return std::find_if(table.begin(), table.end(), [handle](const auto& port) { return port.get() == handle; });
}

}  // namespace

HANDLE register_port(std::unique_ptr<CommPort> port)
{
    port_table().push_back(std::move(port));
    return port_table().back().get();
}

CommPort* find_port(HANDLE handle)
{
    const auto found = find_entry(handle);
    if (found != port_table().end())
        return found->get();
    fail_with(ERROR_INVALID_HANDLE);
    return nullptr;
}

CommPort* find_terminal(HANDLE handle)
{
    CommPort* port = find_port(handle);
    if (port != nullptr && !port->is_terminal) {
        fail_with(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return port;
}

std::unique_ptr<CommPort> unregister_port(HANDLE handle)
{
    const auto found = find_entry(handle);
    if (found == port_table().end()) {
        fail_with(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto port = std::move(*found);
    port_table().erase(found);
    return port;
}
