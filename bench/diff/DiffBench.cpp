// Line difference of two texts: our library in-process against GNU diff --minimal as a process.
//
// Our time covers reading both files, splitting them into lines and the difference (normalization
// included). GNU diff's time is the wall time of `diff --minimal a b > /dev/null` minus that of the
// same command on two empty files (its process start-up). Each figure is the median of several runs.
// Both edit scripts must have the same length: both are shortest.

#include "Velmora/Diff/StringArray.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// runGnuDiff passes this to posix_spawn, which takes the child's environment as an argument, so
// diff runs with ours. POSIX leaves the declaration to the program.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Lines that look like program text: words of a fixed vocabulary, indentation, some blank lines and
// some short lines that repeat everywhere (closing braces), as real files have.
class TextMaker {
public:
    // The seed drives the choice of lines and edits only, not the vocabulary. Every method draws
    // from the one generator, so the order of calls also decides the text.
    explicit TextMaker(unsigned seed)
        : m_rng(seed)
    {
        // A fixed seed gives every maker the same 3000 words, so texts from different seeds still
        // share vocabulary.
        std::mt19937 vocabularyRng(1);
        std::uniform_int_distribution<int> letter(0, 25);
        std::uniform_int_distribution<int> length(2, 10);
        for (int i = 0; i < 3000; ++i) {
            std::string w;
            for (int n = length(vocabularyRng); n > 0; --n)
                w += char('a' + letter(vocabularyRng));
            m_words.push_back(w);
        }
    }

    std::string line()
    {
        // One draw picks the kind of line: 0 to 7 is blank (8%), 8 to 13 a closing brace (6%), the
        // rest two to nine words indented by 0, 4, 8 or 12 spaces.
        const int kind = std::uniform_int_distribution<int>(0, 99)(m_rng);
        if (kind < 8)
            return "";
        if (kind < 14)
            return "    }";
        std::string text(std::size_t(4 * std::uniform_int_distribution<int>(0, 3)(m_rng)), ' ');
        const int words = std::uniform_int_distribution<int>(2, 9)(m_rng);
        for (int i = 0; i < words; ++i) {
            if (i)
                text += ' ';
            text += m_words[std::size_t(
                std::uniform_int_distribution<int>(0, int(m_words.size()) - 1)(m_rng))];
        }
        return text;
    }

    std::vector<std::string> lines(int count)
    {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(line());
        return out;
    }

    // Every line is edited with probability `rate`: replaced, deleted, or followed by a new line.
    std::vector<std::string> edited(const std::vector<std::string>& original, double rate)
    {
        std::vector<std::string> out;
        std::uniform_real_distribution<double> chance(0, 1);
        for (const auto& l : original) {
            // The draw lies in [0, 1), so a rate of 0 keeps every line. At 0.20, 30000 lines see
            // about 6000 edits, split evenly over the three cases; deletions and insertions
            // roughly cancel out, so the length stays near 30000.
            if (chance(m_rng) >= rate) {
                out.push_back(l);
                continue;
            }
            switch (std::uniform_int_distribution<int>(0, 2)(m_rng)) {
            case 0:
                out.push_back(line());
                break;
            case 1:
                break;
            default:
                out.push_back(l);
                out.push_back(line());
                break;
            }
        }
        return out;
    }

private:
    std::mt19937 m_rng;
    std::vector<std::string> m_words;
};

void writeFile(const QString& path, const std::vector<std::string>& lines)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    for (const auto& l : lines) {
        file.write(l.data(), qint64(l.size()));
        file.write("\n", 1);
    }
}

QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    // The last newline ends a line and does not begin another: without the chop, "a\nb\n" would
    // split into three items, the third empty.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    // Splitting an empty string would give one empty line, not none.
    if (text.isEmpty())
        return {};
    return text.split(QLatin1Char('\n'));
}

// Runs GNU diff with its output in `out`; returns wall seconds.
double runGnuDiff(const std::string& gnuDiff, const QString& a, const QString& b, const char* out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Redirects the child's standard output directly, so no shell adds to the measured time.
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string pa = a.toStdString();
    const std::string pb = b.toStdString();
    // The array points into gnuDiff, pa and pb, which must outlive the spawn; the null pointer
    // marks its end.
    std::vector<char*> argv = { const_cast<char*>(gnuDiff.c_str()), const_cast<char*>("--minimal"),
        const_cast<char*>(pa.c_str()), const_cast<char*>(pb.c_str()), nullptr };
    // The time runs from before the spawn until the child has been reaped, so it includes process
    // start-up, which measure subtracts.
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, gnuDiff.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", gnuDiff.c_str());
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    // diff exits with 0 for equal files and 1 for differing ones; only higher codes mean trouble.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        std::fprintf(stderr, "GNU diff failed\n");
        std::exit(1);
    }
    return seconds;
}

// Length of GNU diff's normal-format script: one line per deleted ("<") or inserted (">") line.
long gnuScriptLength(const QString& outputPath)
{
    QFile file(outputPath);
    // No real script has length -1, so an unreadable output shows up in measure as a mismatch.
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    long count = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // Headers such as "3c3" and the "---" separator are not counted. A replaced line counts
        // twice, once as "<" and once as ">", as a deletion plus an insertion.
        if (line.startsWith("< ") || line.startsWith("> ") || line == "<\n" || line == ">\n")
            ++count;
    }
    return count;
}

// Takes a copy because it sorts. The list must not be empty; 15 values give the one at index 7,
// and an even count gives the upper of the two middle ones.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median times in seconds; measure scales them to milliseconds only for printing.
struct Result {
    double ours = 0;
    double gnu = 0;
};

// Needs at least one run, since median indexes into the list of times.
Result measure(const std::string& gnuDiff, const QString& dir, const std::string& name,
    const std::vector<std::string>& a, const std::vector<std::string>& b, int runs, double gnuStartup)
{
    const QString base = dir + "/" + QString::fromStdString(name);
    const QString pa = base + ".a";
    const QString pb = base + ".b";
    const QString po = base + ".out";
    writeFile(pa, a);
    writeFile(pb, b);

    std::vector<double> ours;
    std::size_t ourLength = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const QStringList source = readLines(pa);
        const QStringList target = readLines(pb);
        const velmora::diff::Diff d = velmora::diff::diff(source, target);
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        ourLength = d.size();
    }
    std::vector<double> gnu;
    // Timing noise can make a short run quicker than the start-up median, so the difference is
    // held at zero.
    for (int i = 0; i < runs; ++i)
        gnu.push_back(std::max(0.0, runGnuDiff(gnuDiff, pa, pb, "/dev/null") - gnuStartup));
    // One more run, untimed, keeps the script for counting; the timed ones discard their output.
    runGnuDiff(gnuDiff, pa, pb, po.toLocal8Bit().constData());
    const long gnuLength = gnuScriptLength(po);

    const Result r { median(ours), median(gnu) };
    std::printf("%-16s lines %6zu/%6zu  script ours %6zu gnu %6ld (%s)  time ours %9.2f ms  gnu %8.2f ms\n",
        name.c_str(), a.size(), b.size(), ourLength, gnuLength,
        long(ourLength) == gnuLength ? "equal" : "DIFFERENT", r.ours * 1e3, r.gnu * 1e3);
    std::fflush(stdout);
    // Times are comparable only for scripts of equal length, so a mismatch ends the whole
    // benchmark, after its figures have been printed.
    if (long(ourLength) != gnuLength) {
        std::fprintf(stderr, "edit script lengths differ for %s\n", name.c_str());
        std::exit(1);
    }
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string gnuDiff = "/usr/bin/diff";
    // Stops one short of the end so that the option always has a value after it; if given twice,
    // the last one wins. posix_spawn does not search PATH, so the value must be a path.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--gnu-diff")
            gnuDiff = argv[i + 1];

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString empty = dir.path() + "/empty";
    writeFile(empty, {});
    std::vector<double> startup;
    for (int i = 0; i < 15; ++i)
        startup.push_back(runGnuDiff(gnuDiff, empty, empty, "/dev/null"));
    const double gnuStartup = median(startup);
    std::printf(
        "GNU diff --minimal as a process minus its start-up on empty files (%.2f ms); ours in-process,\n"
        "from reading both files to the finished script; medians of several runs\n",
        gnuStartup * 1e3);

    Result edited30k;
    for (int size : { 3000, 30000 }) {
        // Seeding with the size makes each run of the program compare the same texts.
        TextMaker maker { unsigned(size) };
        const auto original = maker.lines(size);
        const auto changed = maker.edited(original, 0.20);
        const Result r = measure(gnuDiff, dir.path(), std::to_string(size) + "-edited", original, changed,
            size > 3000 ? 5 : 9, gnuStartup);
        if (size == 30000)
            edited30k = r;
        // Another seed gives different lines from the same vocabulary, so the texts share little
        // beyond blank lines and braces. The 30000-line pair is timed once only.
        TextMaker other(unsigned(size) + 7);
        measure(gnuDiff, dir.path(), std::to_string(size) + "-unrelated", original, other.lines(size),
            size > 3000 ? 1 : 5, gnuStartup);
    }
    // Below 1 means ours is faster: 5 ms against 10 ms prints 0.50. It prints 0.00 when the
    // start-up subtraction left GNU diff no time.
    std::printf("diff-ratio: %.2f\n", edited30k.gnu > 0 ? edited30k.ours / edited30k.gnu : 0.0);
    return 0;
}
