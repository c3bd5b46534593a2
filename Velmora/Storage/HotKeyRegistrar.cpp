/*
 * Holds the one process-wide hot-key registrar, starting with an object whose calls do nothing, so
 * that callers can use installed() without a null check.
 */
#include "Velmora/Storage/HotKeyRegistrar.h"

namespace velmora::storage {

namespace {

class NoHotKeys final : public HotKeyRegistrar {
public:
    void registerHotKeys(const GPTConversation&) override { }
    void registerAllHotKeys() override { }
};

std::shared_ptr<HotKeyRegistrar>& current()
{
    static std::shared_ptr<HotKeyRegistrar> registrar = std::make_shared<NoHotKeys>();
    return registrar;
}

} // namespace

HotKeyRegistrar::~HotKeyRegistrar() = default;

HotKeyRegistrar& HotKeyRegistrar::installed()
{
    return *current();
}

void HotKeyRegistrar::install(std::shared_ptr<HotKeyRegistrar> registrar)
{
    // Null becomes the do-nothing object, since installed() dereferences the pointer unchecked.
    current() = registrar ? std::move(registrar) : std::make_shared<NoHotKeys>();
}

} // namespace velmora::storage
