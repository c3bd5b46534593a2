#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

namespace velmora::plugins {

// A JavaScript engine (Qt Qml's, in the plugin kScriptEnginePlugin). An engine is used on the thread
// that made it, except for setInterrupted().
class ScriptEngine {
public:
    virtual ~ScriptEngine() = default;

    // Runs `source` in the engine's global scope: empty when it ran, else the error it raised.
    virtual QString evaluate(const QString& source, const QString& fileName) = 0;
    virtual bool hasFunction(const QString& name) = 0;
    // Calls the global function `name` with `arguments`: its result when that is a text, else none (no
    // such function, an error, an interrupted run, another kind of result).
    virtual std::optional<QString> callForText(const QString& name, const QVariantList& arguments) = 0;
    // Any thread: stops the script running now; while set, every later run stops at once.
    virtual void setInterrupted(bool interrupted) = 0;
};

class ScriptEngineFactory {
public:
    virtual ~ScriptEngineFactory() = default;
    virtual std::unique_ptr<ScriptEngine> createEngine() = 0;
};

inline constexpr char kScriptEnginePlugin[] = "velmora-scriptengine";

} // namespace velmora::plugins

#define VELMORA_SCRIPT_ENGINE_IID "app.velmora.ScriptEngineFactory/1"
Q_DECLARE_INTERFACE(velmora::plugins::ScriptEngineFactory, VELMORA_SCRIPT_ENGINE_IID)
