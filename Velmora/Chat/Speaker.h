#pragma once

#include <QString>

#include <chrono>

namespace velmora::chat {

// One text to read aloud, with the voice settings of the engine in use: rate and pitch from -1 to 1,
// 0 being the voice's normal speed and pitch.
struct Utterance {
    QString text;
    double rate = 0.0;
    double pitch = -0.4;
    std::chrono::milliseconds postUtteranceDelay { 200 };

    bool operator==(const Utterance&) const = default;
};

// Reads texts aloud. The application's one is the desktop's speech engine (QtSpeaker); tests use a
// recorder.
class Speaker {
public:
    virtual ~Speaker();

    // False when no engine can speak; speak() then does nothing.
    virtual bool isAvailable() = 0;
    virtual void speak(const Utterance& utterance) = 0;
    // Stops at once, mid-word.
    virtual void stopSpeaking() = 0;
};

} // namespace velmora::chat
