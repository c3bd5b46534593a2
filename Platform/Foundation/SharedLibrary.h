#pragma once

#include <QString>
#include <QStringList>

namespace velmora::foundation {

// A system library opened when it is first needed rather than with the program, and its functions
// looked up by name. It stays loaded for the rest of the process.
class SharedLibrary {
public:
    // Opens `soname` where the loader finds a linked library.
    explicit SharedLibrary(const char* soname);

    // Sets `function` to the library's function `name`, or to null when it lacks it (which failure()
    // then names).
    template <typename Function> void resolve(Function& function, const char* name)
    {
        function = reinterpret_cast<Function>(symbol(name));
    }

    // Empty when the library opened and had every function asked for; else why it cannot be used.
    QString failure() const;

private:
    void* symbol(const char* name);

    QString m_soname;
    void* m_handle = nullptr;
    QString m_openError;
    QStringList m_missing;
};

} // namespace velmora::foundation
