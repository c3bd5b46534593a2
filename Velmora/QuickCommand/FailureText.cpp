/*
 * Rethrows a failed request's exception to sort it by type, giving one text for the user and a
 * short reason for the log.
 */
#include "Velmora/QuickCommand/FailureText.h"

#include "Platform/Network/ReplyError.h"
#include "Velmora/ModelAccess/ChatAPIError.h"

namespace velmora::quickcommand {

// The first matching handler wins, so the general ones stay last. A null error throws nothing: the
// fallback is returned and forLog keeps its old value.
QString failureText(const std::exception_ptr& error, QString* forLog, const QString& fallback)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const modelaccess::ChatAPIError& e) {
        *forLog = QString::fromUtf8(e.what()) + (e.code() ? QStringLiteral(" %1").arg(e.code()) : QString());
        return e.localizedDescription();
    } catch (const modelaccess::ChatRequestError& e) {
        *forLog = QString::fromUtf8(e.what());
        return e.localizedDescription();
    } catch (const network::ReplyError& e) {
        *forLog = QStringLiteral("network %1").arg(int(e.code()));
        return e.localizedDescription();
    } catch (const std::exception& e) {
        *forLog = QString::fromUtf8(e.what());
    } catch (...) {
        *forLog = QStringLiteral("unknown");
    }
    return fallback;
}

} // namespace velmora::quickcommand
