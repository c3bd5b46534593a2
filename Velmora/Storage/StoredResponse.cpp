/*
 * Hands a stored exchange's response text to a callback: within the call itself when the text is
 * in memory or short, otherwise from a background reading context. The size check picks the route,
 * and both ways into a long read end in one coroutine, which drops the outcome when the guard is
 * gone.
 */
#include "Velmora/Storage/StoredResponse.h"

#include "Platform/Store/OnBackgroundContext.h"

namespace velmora::storage {

namespace {

const QString kResponse = QStringLiteral("response_");

QCoro::Task<> readWhole(store::PersistentContainer& container, store::ObjectID id, const QObject* guard,
    std::function<void(foundation::Outcome<QString>)> then)
{
    auto read = store::onBackgroundContext(container, store::BackgroundUse::Reading, guard,
        [id](store::Context& context) -> foundation::Outcome<QString> {
            store::StoreError error;
            const GPTAnswer answer(context.existingObject(id, &error));
            if (answer.isNull())
                return foundation::Outcome<QString>::failure(error.description);
            return foundation::Outcome<QString>::success(answer.response_().value_or(QString()));
        });
    auto whole = co_await std::move(read);
    if (!whole.callerGone())
        then(std::move(whole));
}

} // namespace

bool responseReadsAtOnce(const GPTAnswer& answer)
{
    store::Context* context = answer.context();
    if (!context || answer.holdsResponse())
        return true;
    // A length of exactly 1048576 bytes still reads at once; 1048577 goes to the background, and
    // so does a row whose length could not be learned.
    const auto bytes = context->readStoredText(answer.objectID(), kResponse);
    return bytes && *bytes <= kLongAnswerBytes;
}

void readWholeResponse(store::PersistentContainer& container, const store::ObjectID& id, const QObject* guard,
    std::function<void(foundation::Outcome<QString>)> then)
{
    readWhole(container, id, guard, std::move(then));
}

void withWholeResponse(
    const GPTAnswer& answer, const QObject* guard, std::function<void(foundation::Outcome<QString>)> then)
{
    store::Context* context = answer.context();
    store::PersistentContainer* container = context ? context->container() : nullptr;
    if (!container || responseReadsAtOnce(answer)) {
        // On this route `then` has run before the function returns; on the other it may run later,
        // so callers must cope with both.
        then(foundation::Outcome<QString>::success(answer.response_().value_or(QString())));
        return;
    }
    readWhole(*container, answer.objectID(), guard, std::move(then));
}

} // namespace velmora::storage
