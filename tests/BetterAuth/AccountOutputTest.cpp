#include "AccountFixture.h"

#include <QLoggingCategory>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

using namespace velmora;
using namespace velmora::betterauth;
using test::awaitTask;

namespace {

// Sends standard output and standard error (where Qt's messages go) to files while it lives.
class CapturedOutput {
public:
    CapturedOutput()
    {
        m_out.open();
        m_err.open();
        std::fflush(stdout);
        std::fflush(stderr);
        m_savedOut = dup(STDOUT_FILENO);
        m_savedErr = dup(STDERR_FILENO);
        dup2(m_out.handle(), STDOUT_FILENO);
        dup2(m_err.handle(), STDERR_FILENO);
    }
    QByteArray finish()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_savedOut, STDOUT_FILENO);
        dup2(m_savedErr, STDERR_FILENO);
        close(m_savedOut);
        close(m_savedErr);
        m_out.seek(0);
        m_err.seek(0);
        return m_out.readAll() + m_err.readAll();
    }

private:
    QTemporaryFile m_out;
    QTemporaryFile m_err;
    int m_savedOut = -1;
    int m_savedErr = -1;
};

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
        CapturedOutput capture;
        start();
        auto signedUp = awaitTask(client->signUp()->email(SignUpEmailRequest {
            QStringLiteral("ann@example.com"), password, QStringLiteral("Ann"), {}, {}, {} }));
        secrets << signedUp.data.token;
        waitFor([&] { return client->session().data().has_value(); });
        awaitTask(client->signOut());
        auto signedIn = awaitTask(client->signIn()->email(
            SignInEmailRequest { QStringLiteral("ann@example.com"), password, {}, {} }));
        secrets << signedIn.data->token;
        TokenAuth::shared().save(signedIn.data->token,
            User { QStringLiteral("u"), QStringLiteral("ann@example.com"), QStringLiteral("Ann"),
                std::nullopt, false, QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc() });
        waitFor([&] { return client->session().data().has_value(); });
        awaitTask(client->session().refreshSession());
        awaitTask(client->signOut());
        waitFor([&] { return !client->session().data() && !client->session().isPending(); });
        jar().waitForPendingSaves();
        client.reset();
        printed = capture.finish();
    }
    QLoggingCategory::setFilterRules(QString());
    EXPECT_TRUE(printed.contains("Session updated:")) << "the debug lines were on: " << printed.constData();
    for (const QString& secret : secrets) {
        ASSERT_FALSE(secret.isEmpty());
        EXPECT_FALSE(printed.contains(secret.toUtf8())) << "printed a secret: " << printed.constData();
    }
}
