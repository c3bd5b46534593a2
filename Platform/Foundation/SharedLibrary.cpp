/*
 * Opens a library at run time, looks up its functions by name and records what went wrong, so that
 * one failure() call after the lookups tells whether the library can be used.
 */
#include "Platform/Foundation/SharedLibrary.h"

#include <dlfcn.h>

namespace velmora::foundation {

SharedLibrary::SharedLibrary(const char* soname)
    : m_soname(QString::fromLatin1(soname))
    , m_handle(dlopen(soname, RTLD_NOW | RTLD_LOCAL))
{
    // dlerror() describes only the latest failure, so it is read at once.
    if (!m_handle)
        m_openError = QString::fromLocal8Bit(dlerror());
}

void* SharedLibrary::symbol(const char* name)
{
    // The handle's lookup also covers the libraries it brought with it.
    void* found = m_handle ? dlsym(m_handle, name) : nullptr;
    if (m_handle && !found)
        m_missing << QString::fromLatin1(name);
    return found;
}

QString SharedLibrary::failure() const
{
    if (!m_handle)
        return QStringLiteral("%1 could not be loaded: %2").arg(m_soname, m_openError);
    if (!m_missing.isEmpty())
        return QStringLiteral("%1 lacks %2").arg(m_soname, m_missing.join(QStringLiteral(", ")));
    return {};
}

} // namespace velmora::foundation
