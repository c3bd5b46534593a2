// The formula engine's JavaScript: Qt Qml's QJSEngine, loaded with the first formula.
#include "Platform/Plugins/ScriptEngine.h"

#include <QJSEngine>

namespace velmora::plugins {

namespace {

// Adapts one QJSEngine to the plugin interface. Scripts run through evaluate() leave their
// functions on the engine's global object, where hasFunction() and callForText() look them up by
// name.
class QtScriptEngine final : public ScriptEngine {
public:
    QString evaluate(const QString& source, const QString& fileName) override
    {
        const QJSValue result = m_engine.evaluate(source, fileName);
        if (!result.isError())
            return {};
        const QString message = result.toString();
        // An empty result means success to the caller, so an error whose text is empty gets a
        // message of its own.
        return message.isEmpty() ? QStringLiteral("the script raised an error") : message;
    }

    bool hasFunction(const QString& name) override
    {
        // A missing name reads as undefined, which is not callable. A function bound with const or
        // let at the top level is no property of the global object and is not found either.
        return m_engine.globalObject().property(name).isCallable();
    }

    std::optional<QString> callForText(const QString& name, const QVariantList& arguments) override
    {
        QJSValue function = m_engine.globalObject().property(name);
        if (!function.isCallable())
            return std::nullopt;
        QJSValueList values;
        for (const QVariant& argument : arguments)
            values.append(m_engine.toScriptValue(argument));
        const QJSValue result = function.call(values);
        // An Error object, undefined and a number all fail this one test: a function returning 42
        // gives none, one returning "42" gives the text.
        if (!result.isString())
            return std::nullopt;
        return result.toString();
    }

    void setInterrupted(bool interrupted) override { m_engine.setInterrupted(interrupted); }

private:
    QJSEngine m_engine;
};

} // namespace

class ScriptEnginePlugin final : public QObject, public ScriptEngineFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VELMORA_SCRIPT_ENGINE_IID)
    Q_INTERFACES(velmora::plugins::ScriptEngineFactory)
public:
    std::unique_ptr<ScriptEngine> createEngine() override { return std::make_unique<QtScriptEngine>(); }
};

} // namespace velmora::plugins

#include "ScriptEnginePlugin.moc"
