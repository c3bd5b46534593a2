/*
 * Runs a full account cycle with debug logging on and both output streams captured, then searches
 * the captured text for the password and the tokens. The secrets are collected as the server hands
 * them out, since the tokens are not known beforehand. The capture ends before the checks, so that
 * their failure messages reach the real output.
 */
#include "AccountFixture.h"
#include "CapturedOutput.h"
#include "tests/support/OffMainThread.h"

#include <QLoggingCategory>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

using namespace velmora;
using namespace velmora::betterauth;
using test::awaitTask;

namespace {

class AccountOutputTest : public test::AccountFixture { };

} // namespace

// With every account category switched to debug, a whole cycle prints no password, no cookie
// value and no token.
TEST_F(AccountOutputTest, NoSecretInAnyLine)
{
    QLoggingCategory::setFilterRules(QStringLiteral("com.betterauth.*.debug=true"));
    const QString password = QStringLiteral("hunter2-pass-word");
    QStringList secrets { password };
    QByteArray printed;
    {
        test::CapturedOutput capture;
        start();
        auto signedUp = awaitTask(client->signUp()->email(SignUpEmailRequest {
            QStringLiteral("ann@example.com"), password, QStringLiteral("Ann"), {}, {}, {} }));
        secrets << signedUp.data.token;
        // Sign-out has to start from a filled session, so that the lines logged when it empties
        // are captured too.
        waitFor([&] { return client->session().data().has_value(); });
        awaitTask(client->signOut());
        auto signedIn = awaitTask(client->signIn()->email(
            SignInEmailRequest { QStringLiteral("ann@example.com"), password, {}, {} }));
        secrets << signedIn.data->token;
        ::velmora::test::offMainThread([&] {
            TokenAuth::shared().save(signedIn.data->token,
                User { QStringLiteral("u"), QStringLiteral("ann@example.com"), QStringLiteral("Ann"),
                    std::nullopt, false, QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc() });
        });
        waitFor([&] { return client->session().data().has_value(); });
        awaitTask(client->session().refreshSession());
        awaitTask(client->signOut());
        waitFor([&] { return !client->session().data() && !client->session().isPending(); });
        // Saves still running and the client's teardown may print as well, so both come before the
        // capture ends.
        jar().waitForPendingSaves();
        client.reset();
        printed = capture.finish();
    }
    QLoggingCategory::setFilterRules(QString());
    // Without this check a run that logged nothing would pass, having proved nothing.
    EXPECT_TRUE(printed.contains("Session updated:")) << "the debug lines were on: " << printed.constData();
    for (const QString& secret : secrets) {
        // An empty text is found in every text, so a missing token would show up below as a
        // printed secret; stop here instead.
        ASSERT_FALSE(secret.isEmpty());
        EXPECT_FALSE(printed.contains(secret.toUtf8())) << "printed a secret: " << printed.constData();
    }
}
