/*
 * Holds the installed AnswerPaster in a function-local static, which is never null: NoPaster fills
 * it at first use and again whenever nullptr is installed.
 */
#include "Velmora/Chat/AnswerPaster.h"

namespace velmora::chat {

namespace {

class NoPaster final : public AnswerPaster {
public:
    bool pasteIntoPreviousApplication(const QString&) override { return false; }
};

std::shared_ptr<AnswerPaster>& current()
{
    static std::shared_ptr<AnswerPaster> paster = std::make_shared<NoPaster>();
    return paster;
}

} // namespace

AnswerPaster::~AnswerPaster() = default;

AnswerPaster& AnswerPaster::installed()
{
    // The reference is good only until the next install(), which may destroy this object.
    return *current();
}

void AnswerPaster::install(std::shared_ptr<AnswerPaster> paster)
{
    current() = paster ? std::move(paster) : std::make_shared<NoPaster>();
}

} // namespace velmora::chat
