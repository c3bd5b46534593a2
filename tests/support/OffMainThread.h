#pragma once

#include <future>
#include <utility>

namespace velmora::test {

// Runs `call` on a thread of its own and waits for it, passing on its result or its exception. The
// keychain's synchronous calls may not be made on the main thread (a debug build stops there), so a
// test sets up and checks what the keyring holds through this.
template <typename F> auto offMainThread(F call)
{
    return std::async(std::launch::async, std::move(call)).get();
}

} // namespace velmora::test
