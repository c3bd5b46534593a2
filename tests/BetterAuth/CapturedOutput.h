/*
 * Points the process's output descriptors at two temporary files until finish() restores them and
 * returns the text. Working on descriptors catches every writer in the process, whatever its
 * thread. finish() closes the saved descriptors, so call it once.
 */
#pragma once

#include <QByteArray>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace velmora::test {

// Sends standard output and standard error (where Qt's messages go) to files while it lives.
class CapturedOutput {
public:
    CapturedOutput()
    {
        m_out.open();
        m_err.open();
        // Text still buffered from before would otherwise land in the capture.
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
        // Standard output comes first, then standard error, so the order between the two streams
        // is lost.
        return m_out.readAll() + m_err.readAll();
    }

private:
    QTemporaryFile m_out;
    QTemporaryFile m_err;
    int m_savedOut = -1;
    int m_savedErr = -1;
};

} // namespace velmora::test
