// Start-up benchmark: launches a program ten times and takes the median time from fork to the main
// window's first paint (the program prints the moment on the monotonic clock when
// VELMORA_REPORT_FIRST_PAINT is set), for Velmora and for a bare Qt peer taking turns in the same run;
// then Velmora's resident memory 5 s after start. Velmora also reports the moments it reached each
// phase of its start ("phase-ns: NAME TIME"): their medians say where a launch spends its time.
//   bench-startup VELMORA PEER
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int kLaunches = 10;

long long monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

QProcessEnvironment environment()
{
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
    return env;
}

void stop(QProcess& process)
{
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

struct Launch {
    double firstPaintMs = 0;
    // Each phase the program reported, in the order reached: milliseconds from the start of the process.
    std::vector<std::pair<std::string, double>> phases;
};

// Milliseconds from the start of the process to its first paint, and to each phase it reported; none
// when it did not paint in 30 s.
std::optional<Launch> launchOnce(const QString& program)
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardErrorFile(QProcess::nullDevice());
    const long long started = monotonicNs();
    process.start(program, {});
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
    std::optional<Launch> result;
    while (timer.elapsed() < 30000 && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
        const qsizetype at = out.indexOf("first-paint-ns: ");
        if (at >= 0 && out.indexOf('\n', at) > at) {
            const long long painted
                = out.mid(at + 16, out.indexOf('\n', at) - at - 16).trimmed().toLongLong();
            Launch launch;
            launch.firstPaintMs = double(painted - started) / 1e6;
            for (const QByteArray& line : out.split('\n')) {
                if (!line.startsWith("phase-ns: "))
                    continue;
                const QList<QByteArray> fields = line.mid(10).trimmed().split(' ');
                if (fields.size() == 2)
                    launch.phases.emplace_back(
                        fields[0].toStdString(), double(fields[1].toLongLong() - started) / 1e6);
            }
            result = launch;
            break;
        }
    }
    stop(process);
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* name, const std::vector<double>& times)
{
    std::printf("%s: median %.1f ms to first paint (min %.1f, max %.1f, %d launches)\n", name, median(times),
        *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
        int(times.size()));
}

// The two programs take turns, so a change in the machine's load reaches both alike.
bool launchInTurn(const QString& velmora, const QString& peer, std::vector<double>& ours,
    std::vector<double>& theirs, std::vector<Launch>& ourLaunches, std::vector<Launch>& theirLaunches)
{
    for (int i = 0; i < kLaunches; ++i) {
        for (auto [program, times, name] :
            { std::tuple { &velmora, &ours, "velmora" }, { &peer, &theirs, "peer" } }) {
            const auto launch = launchOnce(*program);
            if (!launch) {
                std::fprintf(stderr, "%s did not paint a window\n", name);
                return false;
            }
            times->push_back(launch->firstPaintMs);
            (program == &velmora ? ourLaunches : theirLaunches).push_back(*launch);
            QThread::msleep(200);
        }
    }
    return true;
}

// "main 2.1, toolkit 30.4, ...": the median moment of each phase, in the order of the first launch.
void reportPhases(const char* name, const std::vector<Launch>& launches)
{
    if (launches.empty() || launches.front().phases.empty())
        return;
    std::map<std::string, std::vector<double>> moments;
    for (const Launch& launch : launches)
        for (const auto& [name, ms] : launch.phases)
            moments[name].push_back(ms);
    std::string line;
    for (const auto& [name, ms] : launches.front().phases) {
        (void)ms;
        char figure[64];
        std::snprintf(figure, sizeof figure, "%s%s %.1f", line.empty() ? "" : ", ", name.c_str(),
            median(moments[name]));
        line += figure;
    }
    std::vector<double> painted;
    for (const Launch& launch : launches)
        painted.push_back(launch.firstPaintMs);
    std::printf("%s-phases-ms: %s, first paint %.1f (medians, from the start of the process)\n", name,
        line.c_str(), median(painted));
}

std::optional<double> idleRssMiB(const QString& program)
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, {});
    if (!process.waitForStarted(5000))
        return std::nullopt;
    QThread::sleep(5);
    QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
    std::optional<double> result;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                result = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    stop(process);
    return result;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s VELMORA PEER\n", argv[0]);
        return 64;
    }
    const QString velmora = QString::fromLocal8Bit(argv[1]);
    const QString peer = QString::fromLocal8Bit(argv[2]);

    // The first start seeds the store; the timed ones start with the bots already there.
    if (!launchOnce(velmora)) {
        std::fprintf(stderr, "velmora did not start\n");
        return 1;
    }
    QThread::msleep(500);
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<Launch> ourLaunches;
    std::vector<Launch> theirLaunches;
    if (!launchInTurn(velmora, peer, ours, theirs, ourLaunches, theirLaunches))
        return 1;
    report("velmora", ours);
    report("peer (QMainWindow + QTextBrowser)", theirs);
    reportPhases("velmora", ourLaunches);
    reportPhases("peer", theirLaunches);
    const auto rss = idleRssMiB(velmora);
    if (rss)
        std::printf("idle-rss-mib: %.1f\n", *rss);
    std::printf("first-window-ratio: %.2f\n", median(ours) / median(theirs));
    return 0;
}
