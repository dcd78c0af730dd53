// The index tool as a user runs it: the real executable as a child process,
// against a range server that the test runs on 127.0.0.1 with scripted
// faults, and against small indexes built by the tool itself. Downloads,
// refreshes and exports of the first ranges only run the tool's library in
// this process, or in this test program started once more as a child (never
// a fork of this multithreaded process), to be ended by a signal.

#include "CommandLine.h"
#include "HashIndex.h"
#include "Interrupt.h"
#include "LocalOnly.h"
#include "RunningServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <httplib.h>
#include <initializer_list>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using hashindex::Entry;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Ranges the tests fetch (the library's FetchOptions::prefixLimit): a full
// run of all 1,048,576 takes minutes, so only the benchmark does that.
constexpr std::uint32_t Ranges = 2048;

// Each byte becomes two upper-case digits, high nibble first, so 0x5B gives "5B" and 20 bytes give
// 40 digits. Upper case matters: the range paths match [0-9A-F] only, and sorting such text of one
// length gives the same order as sorting the bytes.
std::string Hex(const std::uint8_t *bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The list the server holds: 0 to 3 entries a range, different for each
// version of a range, with a few large counts.
std::vector<Entry> RangeEntries(std::uint32_t prefix, int version) {
    // The seed depends on prefix and version alone, and the standard fixes what mt19937_64 yields,
    // so the same call gives the same entries each time. That lets the server, CompareWithServer
    // and BuildCompactFromText each make the list anew instead of sharing one. A change to the
    // order of the draws below changes the data of all of them together.
    std::mt19937_64 random(prefix * 7919ull + std::uint64_t(version) * 104729ull + 1);
    // Raising the version by one always changes the number of entries, so a changed range can't
    // look like the old one by chance. Range 10 goes from 2 entries to 3 and range 777 from 1 to
    // 2, while range 3 goes from 3 to none, which covers a range that becomes empty.
    std::vector<Entry> entries((prefix + std::uint32_t(version)) % 4);
    for (Entry &entry : entries) {
        for (auto &byte : entry.hash)
            byte = std::uint8_t(random());
        // The 20 bits of the prefix replace the first two and a half random bytes, so that the
        // hash belongs to its range. Prefix 0x5BAA6 gives 0x5B, 0xAA and a third byte whose high
        // nibble is 6; the low nibble of that byte stays random and is the first digit after the
        // prefix.
        entry.hash[0] = std::uint8_t(prefix >> 12);
        entry.hash[1] = std::uint8_t(prefix >> 4);
        entry.hash[2] = std::uint8_t((prefix & 15) << 4 | (entry.hash[2] & 15));
        // Counts are 12345678 or 1 to 1000, never 0: a list with nothing but counts of 0 is
        // refused by build as having no entry, and BuildCompactFromText feeds these entries to the
        // same builder.
        entry.count = random() % 3 == 0 ? 12345678 : 1 + random() % 1000;
    }
    // Ascending order is needed in three places: the builder refuses an unsorted list, the range
    // answer lists its lines in this order, and CompareWithServer compares stored and expected
    // entries by position.
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.hash < b.hash; });
    return entries;
}

// The lines are joined by CRLF with none after the last, and a range without entries gives an
// empty body. One entry with count 7 is 35 + 1 + 1 = 37 bytes. exportServesRangeAnswers compares
// file sizes with this text, so a line end added here would fail it.
std::string RangeBody(const std::vector<Entry> &entries) {
    std::string body;
    for (const Entry &entry : entries) {
        if (!body.empty())
            body += "\r\n";
        // 35 digits: the hash after its first 2.5 bytes.
        body += Hex(entry.hash.data(), 20).substr(5) + ":" + std::to_string(entry.count);
    }
    return body;
}

std::string HttpDate(std::time_t when) {
    char text[64];
    // gmtime_r writes into this local struct. The server's handlers call this from several pool
    // threads at once, where the shared buffer of plain gmtime could be overwritten between the
    // two calls.
    std::tm utc{};
    gmtime_r(&when, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// What goes wrong with one request. Serve takes one of these from the range's script per request,
// in order, and answers normally once the script is empty. The first three are complete answers
// with an error status; Drop and Stall begin as a good answer and fail in the body.
enum class Fault {
    TooManySeconds, // 429, Retry-After: 1
    TooManyDate,    // 429, Retry-After as an HTTP date two seconds ahead
    Unavailable,    // 503 without Retry-After
    Drop,           // a few bytes of the body, then the connection ends
    Stall,          // headers, then nothing until the server stops (the tool waits 1 s)
};

// A range server as the public one answers: ETag on most ranges, only
// Last-Modified on every fifth, 304 to a matching conditional request.
class RangeServer {
public:
    // One request as the handler saw it. The time is taken at the end of the handler, which for
    // Drop and Stall is before any of the body is sent. A request that got a scripted fault is
    // noted with status 0, whatever status went out, and `conditional` tells whether it carried a
    // validator.
    struct Seen {
        Clock::time_point when;
        int status = 0;
        bool conditional = false;
    };

    RangeServer()
        : FSeen(Ranges) {
        // A connection kept alive holds its pool thread, and a stalled answer holds one until the
        // server stops. With 16 parallel transfers, 32 threads leave room for both, so that a
        // stall can't keep other ranges waiting. The server owns the pool that this function
        // returns.
        FServer.new_task_queue = [] { return new httplib::ThreadPool(32); };
        // 2048 ranges over 16 connections are about 128 requests each, and with 4 connections 512.
        // The limit lies far above that, so the server doesn't close a connection in the middle of
        // a run on its own account and the only failures are the scripted ones.
        FServer.set_keep_alive_max_count(100000);
        FServer.set_tcp_nodelay(true); // no 40 ms wait between head and body
        FServer.Get(R"(/range/([0-9A-F]{5}))",
                    [this](const httplib::Request &request, httplib::Response &response) {
                        Serve(request, response);
                    });
        // The kernel picks a free port, so several servers can live side by side. Binding happens
        // before the thread starts, which makes FPort final before Base() or another thread can
        // read it; the constructor returns only after waiting for the server to listen, so the
        // first request of a test finds it ready.
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        WaitUntilListening(FServer);
    }
    ~RangeServer() {
        {
            // The flag is set under the lock that the stalled answers wait with. Without it, a
            // waiter could have checked the flag just before and gone to sleep just after the
            // notification, and would then sleep for the rest of its 60 s. The block ends before
            // the notification so that the woken threads can take the lock.
            const std::lock_guard hold(FLock);
            FStopping = true;
        }
        FStopped.notify_all();
        // The stalled answers are woken before this, since the listening thread ends only when the
        // pool's threads have finished their work. The join has to come last and before the
        // members go away, as the handlers use the lock, the maps and the log.
        FServer.stop();
        FThread.join();
    }

    // Ends with a slash because the five digits of a range are put directly behind it. Indexes
    // record this text as their origin, and the tests compare it as a whole.
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/range/"; }
    // Replaces whatever is left of the range's script rather than adding to it. The faults are
    // used up by requests, not by runs: what one run leaves over meets the next one, which
    // resumeAfterAnEnd makes use of.
    void Script(std::uint32_t prefix, std::vector<Fault> faults) {
        const std::lock_guard hold(FLock);
        FScripts[prefix].assign(faults.begin(), faults.end());
    }
    // The version decides the entries, the ETag and the Last-Modified date together, so one call
    // makes a range changed in every way that a refresh can notice. Scripts and the log of
    // requests are not touched.
    void SetVersion(std::uint32_t prefix, int version) {
        const std::lock_guard hold(FLock);
        FVersions[prefix] = version;
    }
    int Version(std::uint32_t prefix) {
        const std::lock_guard hold(FLock);
        const auto found = FVersions.find(prefix);
        // A range that was never given a version is at 0. Looking it up with find keeps the map to
        // the ranges that a test did change.
        return found == FVersions.end() ? 0 : found->second;
    }
    void SetDelay(std::chrono::milliseconds delay) {
        const std::lock_guard hold(FLock);
        FDelay = delay;
    }
    // Returns a copy made under the lock, since handlers may still be adding to the log. The
    // prefix must be below Ranges: the log has one slot for each of those and the index is not
    // checked.
    std::vector<Seen> SeenOf(std::uint32_t prefix) {
        const std::lock_guard hold(FLock);
        return FSeen[prefix];
    }
    int Requests() {
        const std::lock_guard hold(FLock);
        return FTotal;
    }
    // Empties the log and the total, but keeps versions, scripts and delay. The refresh tests call
    // it between the download and the refresh, so that the counts they check afterwards belong to
    // the refresh alone.
    void Forget() {
        const std::lock_guard hold(FLock);
        for (auto &seen : FSeen)
            seen.clear();
        FTotal = 0;
    }
    // Ranges 0, 5, 10 and so on have no ETag and can be asked for only by their date. That is why
    // the lists of changed ranges below contain 10 beside ranges with an ETag.
    static bool HasEtag(std::uint32_t prefix) { return prefix % 5 != 0; }
    static std::string Etag(std::uint32_t prefix, int version) {
        return "\"r" + std::to_string(prefix) + "-" + std::to_string(version) + "\"";
    }
    static std::string LastModified(int version) {
        // Versions lie a whole day apart, since an HTTP date counts in seconds and two versions
        // must not come out as the same text. Validators are compared as text, here and in the
        // tests.
        return HttpDate(std::time_t(1700000000 + version * 86400));
    }

private:
    void Serve(const httplib::Request &request, httplib::Response &response) {
        // The route lets through exactly five hexadecimal digits, so the conversion can't fail and
        // the result is at most 0xFFFFF.
        const auto prefix = std::uint32_t(std::stoul(request.matches[1].str(), nullptr, 16));
        std::optional<Fault> fault;
        int version = 0;
        std::chrono::milliseconds delay{};
        {
            // Everything this answer needs from the shared state is copied in one go, and the lock
            // is released before the delay. Sleeping with the lock held would make parallel
            // requests wait for one another, and the tests with their own questions too. Taking
            // the fault off the script in the same step gives each fault to exactly one request.
            const std::lock_guard hold(FLock);
            if (auto script = FScripts.find(prefix);
                script != FScripts.end() && !script->second.empty()) {
                fault = script->second.front();
                script->second.pop_front();
            }
            if (auto found = FVersions.find(prefix); found != FVersions.end())
                version = found->second;
            delay = FDelay;
        }
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        // Ranges beyond the fetched ones are answered empty, just as RangeEntries is not asked
        // about them.
        const std::string body = prefix < Ranges ? RangeBody(RangeEntries(prefix, version)) : "";
        const bool conditional =
            request.has_header("If-None-Match") || request.has_header("If-Modified-Since");
        if (fault == Fault::TooManySeconds || fault == Fault::TooManyDate) {
            response.status = 429;
            response.set_header("Retry-After", fault == Fault::TooManySeconds
                                                   ? std::string("1")
                                                   : HttpDate(std::time(nullptr) + 2));
        } else if (fault == Fault::Unavailable) {
            response.status = 503;
        } else if (fault == Fault::Drop) {
            // The answer promises 100 bytes more than the body has. The first call sends at most
            // 10 bytes; the second sees an offset above 0 and gives up, so the client gets a cut
            // answer. The offset moves only by bytes sent, so a range scripted to drop must have
            // entries: 9 has one and 2047 has three. The body is copied into the function because
            // that runs after Serve has returned.
            response.set_content_provider(
                body.size() + 100, "text/plain",
                [body](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                    if (offset > 0)
                        return false; // ends the connection short of its length
                    sink.write(body.data(), std::min<std::size_t>(body.size(), 10));
                    return true;
                });
        } else if (fault == Fault::Stall) {
            // Held until the server stops rather than for a fixed time, so
            // that stopping it never waits for a stall to run out.
            response.set_content_provider(
                body.size(), "text/plain", [this](std::size_t, std::size_t, httplib::DataSink &) {
                    // Waiting releases the lock, so other requests go on while this one stalls.
                    // The flag is checked before the first wait as well, so a stall that begins
                    // during the shutdown ends at once. The range must have entries, or there
                    // would be no body to wait for; 1001 has one.
                    std::unique_lock hold(FLock);
                    FStopped.wait_for(hold, 60s, [this] { return FStopping; });
                    return false;
                });
        } else {
            // Only one validator counts per range: the ETag where there is one, else the date.
            // After range 3 goes to version 1, a refresh still sends "r3-0", which differs from
            // "r3-1", so it gets 200 and the new body. A request without a validator compares an
            // empty text, which matches nothing, and gets the body as well.
            const std::string etag = Etag(prefix, version);
            const std::string modified = LastModified(version);
            const bool unchanged = HasEtag(prefix)
                                       ? request.get_header_value("If-None-Match") == etag
                                       : request.get_header_value("If-Modified-Since") == modified;
            if (HasEtag(prefix))
                response.set_header("ETag", etag);
            response.set_header("Last-Modified", modified);
            if (unchanged)
                response.status = 304;
            else
                response.set_content(body, "text/plain");
        }
        // The request is noted before the handler returns, and the library sends the answer only
        // after that. Once a client has an answer, the log therefore contains it, and the tests
        // can read the log after a run without waiting. The total counts requests for ranges
        // beyond Ranges too, which have no slot in the log.
        const std::lock_guard hold(FLock);
        ++FTotal;
        if (prefix < Ranges)
            // cpp-httplib fills in 200 after the handler.
            FSeen[prefix].push_back({Clock::now(),
                                     fault ? 0 : (response.status < 0 ? 200 : response.status),
                                     conditional});
    }

    httplib::Server FServer;
    int FPort = 0;
    std::thread FThread;
    // Guards the stop flag, the scripts, the versions, the delay, the log and the total, which
    // handlers and test code use at the same time. The port needs no lock, as it is set before the
    // thread starts.
    std::mutex FLock;
    std::condition_variable FStopped;
    bool FStopping = false;
    std::map<std::uint32_t, std::deque<Fault>> FScripts;
    std::map<std::uint32_t, int> FVersions;
    std::chrono::milliseconds FDelay{0};
    // One list per range, sized once in the constructor and indexed by prefix; Forget empties the
    // lists but keeps the slots.
    std::vector<std::vector<Seen>> FSeen;
    int FTotal = 0;
};

// The outcome of a run, whether in a child process or in this one. An exit code of -1 means that
// nothing ran to an end: the program did not start, or the output files could not be opened.
// `crashed` is set only by RunTool.
struct Run {
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
};

Run RunTool(const QStringList &arguments, const QByteArray &input = {},
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(LEKMORA_INDEX_TOOL), arguments);
    if (!process.waitForStarted())
        return {};
    // The input is only queued here and goes out while waiting for the end. Closing the channel
    // gives the tool its end of input; a command that reads a list or passwords from "-" would
    // otherwise wait for more until the time limit.
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(120000);
    return {process.exitCode(), process.exitStatus() == QProcess::CrashExit,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

std::vector<std::string> FetchArguments(const std::string &command, const std::string &indexFlag,
                                        const QString &index, const RangeServer &server) {
    // A stall timeout of 1 s keeps a scripted stall short. The value of --parallel has to stay the
    // last element, since resumeAfterAnEnd overwrites it through back(); flags added by the tests
    // go behind it.
    return {command,           indexFlag, index.toStdString(), "--base", server.Base(),
            "--stall-timeout", "1",       "--parallel",        "16"};
}

// Runs `body` in this process with its standard output and error going to
// files, as the program's would; a throw counts as exit code -2.
Run InProcess(const std::function<int()> &body) {
    QTemporaryDir files;
    const QString outPath = files.filePath(QStringLiteral("out"));
    const QString errPath = files.filePath(QStringLiteral("err"));
    const int out = ::open(outPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
    const int err = ::open(errPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
    Run run;
    if (out >= 0 && err >= 0) {
        // Whatever the test program has buffered so far belongs to its own output. Unless it is
        // flushed before the descriptors are switched, it would end up in the file and be taken
        // for the tool's output.
        std::fflush(stdout);
        std::fflush(stderr);
        // Copies of the real descriptors, to switch back to afterwards. The switch holds for the
        // whole process, so anything that another thread prints during `body` lands in the files
        // too.
        const int savedOut = ::dup(STDOUT_FILENO);
        const int savedErr = ::dup(STDERR_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Nothing may leave this block by a throw: the descriptors still point to the files, and
        // the rest of the test program's report would vanish into them.
        try {
            run.exitCode = body();
        } catch (...) {
            run.exitCode = -2;
        }
        // The counterpart of the flush above: text of `body` still in the buffers has to reach the
        // files before the descriptors are switched back, or it would be missing from the result
        // and show up in the test report.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut, STDOUT_FILENO);
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedOut);
        ::close(savedErr);
    }
    // If one file could not be opened, its descriptor is -1 and there is nothing to close. `body`
    // was not run in that case, and the result keeps its exit code of -1.
    for (const int fd : {out, err}) {
        if (fd >= 0)
            ::close(fd);
    }
    QFile outFile(outPath), errFile(errPath);
    if (outFile.open(QIODevice::ReadOnly))
        run.out = outFile.readAll();
    if (errFile.open(QIODevice::ReadOnly))
        run.err = errFile.readAll();
    return run;
}

// The command line as lekmora-index parses it, fetching the first `Ranges`
// ranges only; a usage error shows as its exit code and text.
std::optional<indextool::Invocation> Limited(const std::vector<std::string> &arguments,
                                             Run &usageError) {
    // The arguments go through the same parser as on the command line, so the tests cover it as
    // well. Without an invocation the outcome is already known, and the parser's code and texts
    // are passed on as if the program had ended with them.
    indextool::ParseResult parsed = indextool::ParseCommandLine(arguments);
    if (!parsed.invocation) {
        usageError = {parsed.exitCode, false, QByteArray::fromStdString(parsed.out),
                      QByteArray::fromStdString(parsed.err)};
        return std::nullopt;
    }
    parsed.invocation->fetch.prefixLimit = Ranges;
    return parsed.invocation;
}

// A download or refresh of the first ranges, run by the library in this
// process; a download with `keptBits` writes a compact index.
Run RunLimited(const std::vector<std::string> &arguments, unsigned keptBits = 0) {
    Run usageError;
    auto invocation = Limited(arguments, usageError);
    if (!invocation)
        return usageError;
    // 0 stands for an exact index. The refresh tests leave it at 0 for a compact index too and
    // expect the form to come from the index itself. Setting it here also allows widths that the
    // command line refuses, such as the 8 bits of compactDownload.
    invocation->fetch.keptBits = keptBits;
    return InProcess([&] { return indextool::Run(*invocation); });
}

// The first argument that makes this program the child of StartLimited.
constexpr char LimitedChildFlag[] = "--run-limited-as-child";

// The child's work: the download or refresh of the first ranges with the
// program's interrupt handlers, as lekmora-index-net runs it.
int RunLimitedChild(int argc, char **argv) {
    Run usageError;
    // argv[0] is the program and argv[1] the flag that led here, so the tool's own arguments begin
    // at argv[2], in the order in which StartLimited was given them.
    const auto invocation = Limited(std::vector<std::string>(argv + 2, argv + argc), usageError);
    if (!invocation)
        return usageError.exitCode;
    // Installed before the run begins, so that a Ctrl+C during the transfers is handled by the
    // program; resumeAfterAnEnd expects exit code 130 for it, not death by the signal.
    indextool::InstallInterruptHandlers(false);
    return indextool::Run(*invocation);
}

// RunLimited in a child process of its own, so that a signal can end it:
// this program executed anew (a fork of it would inherit locks that its
// other threads hold). Its standard error goes to `errFile`.
pid_t StartLimited(const std::vector<std::string> &arguments, const QString &errFile) {
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    std::vector<std::string> words{program, LimitedChildFlag};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of `words`, so they are taken only after the last word
    // is in place. Adding one later could move the strings and leave the child with broken
    // arguments. posix_spawn needs the null pointer at the end to know where the list stops.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    if (posix_spawn_file_actions_init(&files) != 0)
        return -1;
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Kept in a variable so that the bytes outlive the calls that use them, up to the spawn. The
    // file is emptied on opening, so the text that the test reads comes from this child alone.
    const QByteArray errPath = errFile.toLocal8Bit();
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errPath.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    // posix_spawn returns an error number instead of setting errno, so anything but 0 is a
    // failure. The child is then set to -1, which the caller must check before sending a signal.
    if (posix_spawn(&child, program.c_str(), &files, nullptr, argv.data(), environ) != 0)
        child = -1;
    posix_spawn_file_actions_destroy(&files);
    return child;
}

// The child's wait status once it ended, within `limit` (else it is killed).
int WaitForChild(pid_t child, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    int status = 0;
    // With WNOHANG, 0 means that the child is still running; any other result ends the loop.
    // Polling every 10 ms makes a time limit possible, which a blocking waitpid does not have.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() >= end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            // The killed child has been waited for, so none is left behind. On Linux a status of
            // -1 counts neither as a normal exit nor as an end by a signal, so a test that looks
            // at the status with those macros fails for a child that ran out of time.
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status;
}

// The index holds exactly what the server serves for every fetched range
// (at its current version), and nothing beyond them.
void CompareWithServer(const hashindex::Index &index, RangeServer &server) {
    // A failed comparison returns from this function only; the test is marked as failed, but its
    // caller goes on. The size is compared first, since the loop over the entries reads both lists
    // by the same index.
    for (std::uint32_t prefix = 0; prefix < Ranges; ++prefix) {
        const int version = server.Version(prefix);
        const std::vector<Entry> expected = RangeEntries(prefix, version);
        const std::vector<Entry> stored = index.Range(prefix);
        QCOMPARE(stored.size(), expected.size());
        for (std::size_t i = 0; i < stored.size(); ++i) {
            QVERIFY(stored[i].hash == expected[i].hash);
            QCOMPARE(stored[i].count, expected[i].count);
        }
        const hashindex::RangeMeta meta = index.Meta(prefix);
        // A range without an ETag must have an empty one stored, not one left from another range.
        // The date is stored for all ranges, also for those that are asked for by their ETag.
        QCOMPARE(meta.etag,
                 RangeServer::HasEtag(prefix) ? RangeServer::Etag(prefix, version) : std::string());
        QCOMPARE(meta.lastModified, RangeServer::LastModified(version));
    }
    // Three samples stand for the ranges that were not fetched: the first one after the limit, one
    // in the middle and the last possible one.
    for (const std::uint32_t beyond : {Ranges, 0x5BAA6u, hashindex::PrefixCount - 1})
        QVERIFY(index.Range(beyond).empty());
}

// The compact index `build --compact` makes of the list the server holds
// (every range at its current version), written to built.idx in `folder`.
hashindex::Index BuildCompactFromText(RangeServer &server, const QTemporaryDir &folder,
                                      unsigned keptBits) {
    // Prefixes ascend and the entries within a range are sorted, so the whole text is in the
    // strictly ascending order that the builder demands. Ranges without entries simply add no
    // line.
    std::string text;
    for (std::uint32_t prefix = 0; prefix < Ranges; ++prefix) {
        for (const Entry &entry : RangeEntries(prefix, server.Version(prefix)))
            text += Hex(entry.hash.data(), 20) + ":" + std::to_string(entry.count) + "\n";
    }
    const std::string textFile = folder.filePath(QStringLiteral("list.txt")).toStdString();
    const std::string indexFile = folder.filePath(QStringLiteral("built.idx")).toStdString();
    std::FILE *out = std::fopen(textFile.c_str(), "wb");
    // A file that can't be written shows up in the next step: opening it for reading fails as well
    // and ends in a throw, which the calling test reports.
    if (out) {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
    std::FILE *in = std::fopen(textFile.c_str(), "rb");
    if (!in)
        throw std::runtime_error("list.txt");
    try {
        hashindex::BuildFromText(in, indexFile, hashindex::HashKind::Sha1, {"list.txt", 1}, {}, 0,
                                 keptBits);
    } catch (...) {
        // BuildFromText reports a bad list by throwing. The file belongs to this function, so it
        // is closed on that way too before the error goes on to the test.
        std::fclose(in);
        throw;
    }
    std::fclose(in);
    return hashindex::Index::Open(indexFile);
}

// A file's bytes with the header's fields at `offsets` (8 bytes each) zeroed.
QByteArray BytesBut(const QString &file, std::initializer_list<int> offsets) {
    QFile in(file);
    QByteArray bytes = in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    // Fields that may differ between two correct files are blanked in both before they are
    // compared. The length stays the same, since 8 bytes replace 8 bytes; an offset too close to
    // the end is passed over.
    for (const int offset : offsets) {
        if (bytes.size() >= offset + 8)
            bytes.replace(offset, 8, QByteArray(8, '\0'));
    }
    return bytes;
}

// Progress and messages never name a range, a hash or the server.
void VerifyQuiet(const QByteArray &err) {
    // Five digits are the length of a range's prefix, so a prefix and any longer part of a hash
    // are caught. Decimal digits count as well: a figure such as 12345 written without separators
    // would fail this check, while 12.345 passes. The port in the server's address is caught the
    // same way.
    static const QRegularExpression hexRun(QStringLiteral("[0-9A-Fa-f]{5,}"));
    const QString text = QString::fromUtf8(err);
    QVERIFY2(!hexRun.match(text).hasMatch(), qPrintable(text.left(400)));
    QVERIFY(!text.contains(QStringLiteral("127.0.0.1")));
}

// A range server that holds a few whole hashes ("HASH:COUNT" lines of 40
// hex digits) and answers every other range empty.
class ListServer {
public:
    explicit ListServer(const QByteArray &lines) {
        for (const QByteArray &line : lines.split('\n')) {
            // Splitting leaves an empty piece after the last line end, which the length test
            // drops. The first five digits become the key, and the other 35 with the count become
            // the line. Hashes of the same range are added to one answer.
            if (line.size() > 40)
                FRanges[line.left(5).toStdString()] += line.mid(5).toStdString() + "\r\n";
        }
        FServer.Get(R"(/range/([0-9A-F]{5}))", [this](const httplib::Request &request,
                                                      httplib::Response &response) {
            const auto found = FRanges.find(request.matches[1].str());
            // The map is filled before the thread starts and only read from then on, so the
            // handlers need no lock. An unknown range gets an empty answer with status 200, not an
            // error, since it means that no hash is listed there.
            response.set_content(found == FRanges.end() ? "" : found->second, "text/plain");
        });
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        WaitUntilListening(FServer);
    }
    ~ListServer() {
        FServer.stop();
        FThread.join();
    }
    QString Base() const { return QStringLiteral("http://127.0.0.1:%1/range/").arg(FPort); }

private:
    std::map<std::string, std::string> FRanges; // prefix: its lines
    httplib::Server FServer;
    int FPort = 0;
    std::thread FThread;
};

bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    // Polls every 10 ms and returns as soon as the condition holds. The condition runs on the
    // caller's thread and may take locks, as the one that counts the server's requests does.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // Asked once more after the limit, so that a condition which came true during the last sleep
    // still counts.
    return condition();
}

} // namespace

// Qt Test runs the private slots in the order they stand in, calling a slot once per row where a
// function of the same name with _data gives rows. The helpers above `private slots` are not run
// as tests. The tests share one temporary folder, so each uses index names of its own there, or
// makes a folder of its own where the exact set of files matters.
class TestIndexTool : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so indexes built by one row can be used by later ones, as
    // check() does. It is deleted with its content at the end of main.
    QTemporaryDir folder;

    QString Path(const QString &name) const { return folder.filePath(name); }

    // A small SHA-1 index built by the tool from text.
    QString BuildIndex(const QString &name, const QByteArray &text, const QStringList &flags = {}) {
        // The text goes to the tool on standard input, which "-" stands for. A failed build prints
        // the tool's message and returns an empty path; callers check for that before they use the
        // index.
        const QString index = Path(name);
        const Run run =
            RunTool(QStringList{QStringLiteral("build")} << flags << QStringLiteral("-o") << index
                                                         << QStringLiteral("-"),
                    text);
        if (run.exitCode != 0)
            qWarning("%s", run.err.constData());
        return run.exitCode == 0 ? index : QString();
    }

private slots:
    void initTestCase() {
        TalkDirectly();
        QVERIFY(folder.isValid());
    }

    // Every kind of passing failure on the way, and still every range exactly
    // as served, each fetched once more per failure and no more.
    void downloadThroughFaults() {
        RangeServer server;
        // The number of requests expected per range follows from its script: one for each fault
        // and one that succeeds. Ranges 5, 6, 9 and 1001 are thus asked for twice, 7 and 2047
        // three times, and all others once.
        const std::map<std::uint32_t, std::vector<Fault>> faults{
            {5, {Fault::TooManySeconds}},
            {6, {Fault::TooManyDate}},
            {7, {Fault::Unavailable, Fault::Unavailable}},
            {9, {Fault::Drop}},
            {1001, {Fault::Stall}},
            {2047, {Fault::Drop, Fault::Unavailable}},
        };
        for (const auto &[prefix, script] : faults)
            server.Script(prefix, script);
        const QString index = Path(QStringLiteral("download.idx"));

        // The scripts must be in place before this, as the ranges may be asked for in any order
        // from here on.
        const Run run = RunLimited(FetchArguments("download", "-o", index, server));
        QVERIFY2(run.exitCode == 0, run.err.constData());
        VerifyQuiet(run.err);
        QVERIFY(!QFileInfo::exists(index + QStringLiteral(".part")));

        for (std::uint32_t prefix = 0; prefix < Ranges; ++prefix) {
            const auto found = faults.find(prefix);
            // Checks both directions: fewer requests would mean that a fault was not met, more
            // that a range was fetched again without need.
            const std::size_t expected = found == faults.end() ? 1 : found->second.size() + 1;
            QCOMPARE(server.SeenOf(prefix).size(), expected);
        }
        // The 429 asked for a pause, and got it.
        for (const std::uint32_t prefix : {5u, 6u}) {
            const auto seen = server.SeenOf(prefix);
            // The bound holds for both forms of Retry-After. One second is asked for outright at
            // range 5. At range 6 the date is two seconds ahead of a clock cut to whole seconds:
            // at 10.9 s the date says 12, which is 1.1 s away. A pause of a little over one second
            // is therefore correct, and 900 ms leaves a margin.
            QVERIFY(seen[1].when - seen[0].when >= 900ms);
        }
        const hashindex::Index opened = hashindex::Index::Open(index.toStdString());
        CompareWithServer(opened, server);
        QCOMPARE(opened.Source().origin, server.Base());
    }

    // A server that takes connections and never answers ends the run once no
    // answer came for as long as a range's tries may stall (here 6 s), not
    // after every range has used up its tries one after another; and a
    // folder where the index should go is refused before anything is fetched.
    void downloadEndsEarly() {
        // A plain listening socket that is never accepted from. The client's connection succeeds,
        // so the failure lies in the missing answer and not in a refused connection.
        const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(silent >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(silent, reinterpret_cast<sockaddr *>(&address), length) == 0);
        QVERIFY(::listen(silent, 64) == 0); // the kernel takes the connections; nobody answers
        // The port was left at 0 when binding, which lets the kernel choose one; only now can the
        // chosen number be read back for the address.
        QVERIFY(::getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length) == 0);
        const QString base =
            QStringLiteral("http://127.0.0.1:%1/range/").arg(ntohs(address.sin_port));
        const QString index = Path(QStringLiteral("silent.idx"));
        // Six tries of 1 s each are the 6 s after which the run may give up. The 2048 ranges would
        // need 12,288 s of waiting together if each used up its tries. The limit of 40 s below is
        // generous for a slow machine and still tells the two apart.
        const std::vector<std::string> arguments{
            "download",        "-o", index.toStdString(), "--base", base.toStdString(),
            "--stall-timeout", "1",  "--tries",           "6"};
        const auto start = Clock::now();
        const Run run = RunLimited(arguments);
        ::close(silent);
        // Taken after the socket is closed, so a failing check leaves no open descriptor behind.
        // Exit code 4 is also what the tests expect when a range fails for good; refusals on this
        // side, such as the folder below, end with 3.
        QCOMPARE(run.exitCode, 4);
        QVERIFY2(run.err.contains("Der Server antwortet nicht"), run.err.constData());
        QVERIFY(Clock::now() - start < 40s);
        QVERIFY(!QFileInfo::exists(index));

        RangeServer server;
        // This local name hides the member of the same name from here on; Path() still refers to
        // the shared temporary folder.
        const QString folder = Path(QStringLiteral("a folder"));
        QVERIFY(QDir().mkpath(folder));
        const Run refused = RunLimited(FetchArguments("download", "-o", folder, server));
        QCOMPARE(refused.exitCode, 3);
        QVERIFY2(refused.err.contains("ist ein Ordner"), refused.err.constData());
        // No request at all shows that the target is checked before the transfers begin, so a long
        // download can't fail at its very end for this reason.
        QCOMPARE(server.Requests(), 0);
    }

    // The signal 0 means that none is sent and the run ends by itself. An expected exit of -1
    // stands for death by SIGKILL, which has no exit code; 130 is 128 plus 2, the number of
    // SIGINT.
    void resumeAfterAnEnd_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("firstExit");
        QTest::newRow("killed") << int(SIGKILL) << -1;
        QTest::newRow("Ctrl+C") << int(SIGINT) << 130;
        QTest::newRow("a range fails for good") << 0 << 4;
    }

    // Whatever ended the first run, the second fetches only what the first
    // did not finish: at most the transfers that were in flight come twice.
    void resumeAfterAnEnd() {
        QFETCH(int, signal);
        QFETCH(int, firstExit);
        RangeServer server;
        const QString index = Path(QStringLiteral("resume-%1.idx").arg(QTest::currentDataTag()));
        const QString part = index + QStringLiteral(".part");
        std::vector<std::string> arguments = FetchArguments("download", "-o", index, server);
        // Overwrites the last element, the value of --parallel. With at most four transfers in
        // flight, at most four ranges can have been answered without being recorded, which is the
        // bound checked at the end of the test.
        arguments.back() = "4"; // --parallel
        const std::uint32_t failing = 100;
        if (signal == 0) {
            // Four failures meet three tries. The first run uses up three and gives up; the second
            // meets the fourth, tries again and succeeds. That makes 3 + 2 = 5 requests for range
            // 100.
            server.Script(failing, {Fault::Unavailable, Fault::Unavailable, Fault::Unavailable,
                                    Fault::Unavailable});
            arguments.insert(arguments.end(), {"--tries", "3"});
        } else {
            // Slows the server so that the signal arrives in time: with four transfers, 2048
            // ranges at 3 ms take at least about 1.5 s, and the 700th request comes after about
            // half a second.
            server.SetDelay(3ms);
        }

        const QString firstErr = index + QStringLiteral(".err");
        const pid_t first = StartLimited(arguments, firstErr);
        // Must hold before any signal is sent: for kill, a process number of -1 means every
        // process that the user may signal.
        QVERIFY(first > 0);
        // Whether the server reached 700 requests is only noted here and checked after the child
        // has ended. A check that fails on the spot would leave the test with the child still
        // running.
        bool busy = true;
        if (signal != 0) {
            busy = WaitFor([&] { return server.Requests() >= 700; }, 60s);
            ::kill(first, signal);
        }
        const int status = WaitForChild(first, 60s);
        QFile errors(firstErr);
        const QByteArray said = errors.open(QIODevice::ReadOnly) ? errors.readAll() : QByteArray();
        QVERIFY2(busy, said.constData());
        if (firstExit < 0)
            QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, said.constData());
        else
            QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == firstExit,
                     qPrintable(QString::number(status) + QLatin1Char(' ') + said));
        // What was fetched is kept in a folder beside the target, and the index itself does not
        // exist until it is complete. Both hold after each of the three endings.
        QVERIFY(QFileInfo(part).isDir());
        QVERIFY(!QFileInfo::exists(index));
        if (signal != 0) {
            int firstRun = 0;
            for (std::uint32_t prefix = 0; prefix < Ranges; ++prefix)
                firstRun += server.SeenOf(prefix).empty() ? 0 : 1;
            QVERIFY(firstRun < int(Ranges)); // the first run really ended early
        }

        // The second run need not be slow, as nothing interrupts it. It runs in this process with
        // the same arguments, so it finds the work folder of the first.
        server.SetDelay(0ms);
        const Run second = RunLimited(arguments);
        QVERIFY2(second.exitCode == 0, second.err.constData());
        QVERIFY(second.err.contains("Fortsetzung"));
        QVERIFY(!QFileInfo::exists(part));

        int twice = 0;
        for (std::uint32_t prefix = 0; prefix < Ranges; ++prefix) {
            const std::size_t seen = server.SeenOf(prefix).size();
            if (signal == 0 && prefix == failing) {
                QCOMPARE(seen, std::size_t(5)); // three tries, then the rest of the script
                continue;
            }
            // Each range was asked for at least once over both runs, and none more than twice. Not
            // asked for at all would mean that the second run took a range as finished that the
            // first never fetched.
            QVERIFY(seen == 1 || seen == 2);
            twice += seen == 2 ? 1 : 0;
        }
        QVERIFY2(twice <= 4, qPrintable(QString::number(twice)));
        CompareWithServer(hashindex::Index::Open(index.toStdString()), server);
    }

    // A refresh asks for every range with its validators: changed ranges come
    // with 200 and replace the old ones, the rest are 304 and stay.
    void refreshFetchesOnlyChangedRanges() {
        RangeServer server;
        const QString index = Path(QStringLiteral("refresh.idx"));
        const Run download = RunLimited(FetchArguments("download", "-o", index, server));
        QVERIFY2(download.exitCode == 0, download.err.constData());

        // The entries of these ranges change in number: range 3 loses all its entries, the others
        // gain one. An index that kept old entries of an emptied range would thus be noticed.
        const std::vector<std::uint32_t> changed{3, 10, 777, 2046}; // 10: Last-Modified only
        for (const std::uint32_t prefix : changed)
            server.SetVersion(prefix, 1);
        // Without this, the requests of the download would be counted as well, and each range
        // would have been seen twice.
        server.Forget();
        const Run refresh = RunLimited(FetchArguments("refresh", "-i", index, server));
        QVERIFY2(refresh.exitCode == 0, refresh.err.constData());
        VerifyQuiet(refresh.err);

        for (std::uint32_t prefix = 0; prefix < Ranges; ++prefix) {
            const auto seen = server.SeenOf(prefix);
            QCOMPARE(seen.size(), std::size_t(1));
            // Each request must carry a validator, even for the changed ranges: the tool can't
            // know beforehand which ones changed, and learns it from the 200 or 304.
            QVERIFY(seen[0].conditional);
            const bool isChanged =
                std::find(changed.begin(), changed.end(), prefix) != changed.end();
            QCOMPARE(seen[0].status, isChanged ? 200 : 304);
        }
        CompareWithServer(hashindex::Index::Open(index.toStdString()), server);
        QVERIFY(!QFileInfo::exists(index + QStringLiteral(".part")));
    }

    // 8 bits are fewer than the command line allows and serve to force merges. With 256 codes per
    // range, the 512 ranges with two entries and the 512 with three give about 2 + 6 = 8 expected
    // collisions. With 32 bits a collision is so unlikely that none is expected, and the test
    // checks both outcomes.
    void compactDownload_data() {
        QTest::addColumn<int>("bits");
        QTest::newRow("32 bits") << 32;
        QTest::newRow("8 bits: listed hashes merge") << 8;
    }

    // A download into a compact index holds what `build --compact` makes of
    // the same list (the same entries, merged ones and counts) with the
    // ranges' validators; a refresh of it keeps its form and bits, asks with
    // those validators, re-codes the changed ranges and copies the others:
    // the file a new download would write, but for the time and the merged
    // figure (which counts the merges of the re-coded ranges only).
    void compactDownload() {
        QFETCH(int, bits);
        const auto keptBits = unsigned(bits);
        RangeServer server;
        // Both rows write files of the same names, so each gets a folder of its own; an index left
        // by the other row could otherwise stand in for one that was not written.
        QTemporaryDir work;
        const QString index = work.filePath(QStringLiteral("compact.idx"));
        const Run download = RunLimited(FetchArguments("download", "-o", index, server), keptBits);
        QVERIFY2(download.exitCode == 0, download.err.constData());
        VerifyQuiet(download.err);
        QVERIFY2(download.out.startsWith("Kompakter Index geschrieben: "),
                 download.out.constData());
        QVERIFY(!QFileInfo::exists(index + QStringLiteral(".part")));
        {
            // The block ends the life of both opened indexes before the refresh below replaces the
            // file.
            const hashindex::Index downloaded = hashindex::Index::Open(index.toStdString());
            const hashindex::Index built = BuildCompactFromText(server, work, keptBits);
            QCOMPARE(downloaded.KeptBits(), keptBits);
            QCOMPARE(downloaded.EntryCount(), built.EntryCount());
            QCOMPARE(downloaded.MergedCount(), built.MergedCount());
            QCOMPARE(downloaded.MergedCount() > 0, bits == 8);
            QCOMPARE(downloaded.Source().origin, server.Base());
            for (std::uint32_t prefix = 0; prefix < Ranges; ++prefix) {
                for (const Entry &entry : RangeEntries(prefix, 0)) {
                    const auto count = downloaded.Lookup(entry.hash);
                    // The count found may be above the entry's own, since with merged entries the
                    // hash shares its place with another. The index built from text has to give
                    // the very same figure, which pins down how counts are merged.
                    QVERIFY(count && *count >= entry.count);
                    QCOMPARE(count, built.Lookup(entry.hash));
                }
                const hashindex::RangeMeta meta = downloaded.Meta(prefix);
                QCOMPARE(meta.etag, RangeServer::HasEtag(prefix) ? RangeServer::Etag(prefix, 0)
                                                                 : std::string());
                QCOMPARE(meta.lastModified, RangeServer::LastModified(0));
            }
        }

        const std::vector<std::uint32_t> changed{3, 10, 777, 2046}; // 10: Last-Modified only
        for (const std::uint32_t prefix : changed)
            server.SetVersion(prefix, 1);
        server.Forget();
        // No width is passed here, so the kept bits checked below must have been taken from the
        // old index.
        const Run refresh = RunLimited(FetchArguments("refresh", "-i", index, server));
        QVERIFY2(refresh.exitCode == 0, refresh.err.constData());
        VerifyQuiet(refresh.err);
        QVERIFY(!QFileInfo::exists(index + QStringLiteral(".part")));
        for (std::uint32_t prefix = 0; prefix < Ranges; ++prefix) {
            const auto seen = server.SeenOf(prefix);
            QCOMPARE(seen.size(), std::size_t(1));
            QVERIFY(seen[0].conditional);
            const bool isChanged =
                std::find(changed.begin(), changed.end(), prefix) != changed.end();
            QCOMPARE(seen[0].status, isChanged ? 200 : 304);
        }
        // A new download of the list as it stands now serves as the yardstick for the refreshed
        // file. It comes after the look at the requests above, since it asks for each range once
        // more and would upset those counts.
        const QString fresh = work.filePath(QStringLiteral("fresh.idx"));
        const Run again = RunLimited(FetchArguments("download", "-o", fresh, server), keptBits);
        QVERIFY2(again.exitCode == 0, again.err.constData());
        // Bytes 40 (when written), 68 (merged) and 120 (the header's checksum).
        QVERIFY(BytesBut(index, {40, 68, 120}) == BytesBut(fresh, {40, 68, 120}));
        const hashindex::Index refreshed = hashindex::Index::Open(index.toStdString());
        QCOMPARE(refreshed.KeptBits(), keptBits);
        QVERIFY(refreshed.VerifyChecksum());
    }

    // All three rows change one setting between two runs on the same work folder: from exact to
    // compact, the reverse, and between two compact widths. 0 stands for exact, as in RunLimited.
    void compactAndExactWorkFolders_data() {
        QTest::addColumn<int>("firstBits"); // 0: exact
        QTest::addColumn<int>("otherBits");
        QTest::newRow("exact folder, compact run") << 0 << 32;
        QTest::newRow("compact folder, exact run") << 32 << 0;
        QTest::newRow("compact folder, other bits") << 32 << 24;
    }

    // A work folder left by an exact run is never continued into a compact
    // index, nor one of a compact run into an exact one or with other bits:
    // the run stops with the German line of a changed setting and the folder
    // stays as it was, for the run with its own settings to finish.
    void compactAndExactWorkFolders() {
        QFETCH(int, firstBits);
        QFETCH(int, otherBits);
        RangeServer server;
        QTemporaryDir work;
        const QString index = work.filePath(QStringLiteral("x.idx"));
        const QString journal = index + QStringLiteral(".part/journal");
        std::vector<std::string> arguments = FetchArguments("download", "-o", index, server);
        // Two tries meet two failures, so range 100 ends the first run and leaves a work folder
        // behind. The script is then used up, and the last run can finish without further faults.
        arguments.insert(arguments.end(), {"--tries", "2"});
        server.Script(100, {Fault::Unavailable, Fault::Unavailable});
        const Run first = RunLimited(arguments, unsigned(firstBits));
        QCOMPARE(first.exitCode, 4);
        // The size has to be above 0 for the later comparison to mean anything; the refused run
        // must neither shorten nor extend the journal.
        const qint64 journalSize = QFileInfo(journal).size();
        QVERIFY(journalSize > 0);

        const Run other = RunLimited(arguments, unsigned(otherBits));
        QCOMPARE(other.exitCode, 3);
        QVERIFY2(other.err.contains("liegt ein unterbrochener Lauf mit anderen Einstellungen"),
                 other.err.constData());
        QCOMPARE(QFileInfo(journal).size(), journalSize);
        QVERIFY(!QFileInfo::exists(index));

        // The same settings as at first, so the folder is taken up again. This also shows that the
        // refused run did not spoil it.
        const Run resumed = RunLimited(arguments, unsigned(firstBits));
        QVERIFY2(resumed.exitCode == 0, resumed.err.constData());
        QVERIFY(resumed.err.contains("Fortsetzung"));
        QCOMPARE(hashindex::Index::Open(index.toStdString()).KeptBits(), unsigned(firstBits));
    }

    void check_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("output");

        // The .idx names are placeholders, which check() replaces by paths in the shared folder,
        // since rows are made before the indexes are built. The exit codes expected are 0 for not
        // found, 1 for found, 2 for a wrong call and 3 for an input or an index that can't be
        // used. An empty expected output is not compared.
        const QStringList sha1{QStringLiteral("check"), QStringLiteral("-i"),
                               QStringLiteral("sha1.idx")};
        const QStringList ntlm{QStringLiteral("check"), QStringLiteral("-i"),
                               QStringLiteral("ntlm.idx")};
        QTest::newRow("password from a pipe, found")
            << sha1 << QByteArray("password\n") << 1
            << QByteArray("Gefunden: 12.345-mal in bekannten Datenlecks.\n");
        QTest::newRow("with CRLF and no further lines")
            << sha1 << QByteArray("password\r\nhunter2\n") << 1
            << QByteArray("Gefunden: 12.345-mal in bekannten Datenlecks.\n");
        QTest::newRow("not found")
            << sha1 << QByteArray("password1\n") << 0 << QByteArray("Nicht gefunden.\n");
        QTest::newRow("empty input") << sha1 << QByteArray("\n") << 3 << QByteArray();
        QTest::newRow("digest, lower case")
            << (sha1 + QStringList{QStringLiteral("5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8")})
            << QByteArray() << 1 << QByteArray("Gefunden: 12.345-mal in bekannten Datenlecks.\n");
        // Differs from the listed digest in its last digit only, so a look-up that stops after a
        // part of the hash would wrongly find it.
        QTest::newRow("digest of the neighbour")
            << (sha1 + QStringList{QStringLiteral("5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD9")})
            << QByteArray() << 0 << QByteArray("Nicht gefunden.\n");
        QTest::newRow("a password as argument is refused")
            << (sha1 + QStringList{QStringLiteral("password")}) << QByteArray() << 2
            << QByteArray();
        QTest::newRow("NTLM, password from a pipe")
            << ntlm << QByteArray("password\n") << 1
            << QByteArray("Gefunden: 7-mal in bekannten Datenlecks.\n");
        QTest::newRow("NTLM, non-ASCII password")
            << ntlm << QByteArray("Passwört😀\n") << 1
            << QByteArray("Gefunden: 1.000.000-mal in bekannten Datenlecks.\n");
        QTest::newRow("batch")
            << (sha1 + QStringList{QStringLiteral("--batch"), QStringLiteral("-")})
            << QByteArray("password\n\nhunter2\r\n7C4A8D09CA3762AF61E59520943DC26494F8941B\nqwertz")
            << 1
            << QByteArray("Zeile 1: gefunden (12.345-mal)\nZeile 4: gefunden (1.234.567-mal)\n"
                          "Geprüft: 4, gefunden: 2, nicht gefunden: 2\n");
        QTest::newRow("no index") << QStringList{QStringLiteral("check"), QStringLiteral("-i"),
                                                 QStringLiteral("missing.idx")}
                                  << QByteArray("password\n") << 3 << QByteArray();
    }

    void check() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, output);
        // The first row that runs builds both indexes and the later rows reuse them. It is done
        // here so that a single row can also be run on its own.
        if (!QFileInfo::exists(Path(QStringLiteral("sha1.idx")))) {
            // SHA-1 of "password" and "123456", NTLM of "password" and "Passwört😀" (two- and
            // four-byte UTF-8).
            QVERIFY(!BuildIndex(QStringLiteral("sha1.idx"),
                                "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:12345\n"
                                "7C4A8D09CA3762AF61E59520943DC26494F8941B:1234567\n")
                         .isEmpty());
            // An NTLM digest is MD4 over the password in UTF-16. size() counts 16-bit units, so it
            // is doubled to get bytes: the 8 letters and the emoji, which takes two units, give 10
            // units or 20 bytes. Taking the UTF-8 bytes instead would give another digest.
            const QByteArray ntlmOfUmlaut = QByteArray(
                QCryptographicHash::hash(
                    QByteArray(reinterpret_cast<const char *>(QStringLiteral("Passwört😀").utf16()),
                               QStringLiteral("Passwört😀").size() * 2),
                    QCryptographicHash::Md4)
                    .toHex()
                    .toUpper());
            QByteArray text = "8846F7EAEE8FB117AD06BDD830B7586C:7\n";
            text += ntlmOfUmlaut + ":1000000\n";
            // The builder wants ascending hashes, and where the computed digest falls is not known
            // when the text is written. The two lines are therefore put in the order that their
            // digests have.
            if (ntlmOfUmlaut < QByteArray("8846F7EAEE8FB117AD06BDD830B7586C"))
                text = ntlmOfUmlaut + ":1000000\n8846F7EAEE8FB117AD06BDD830B7586C:7\n";
            QVERIFY(!BuildIndex(QStringLiteral("ntlm.idx"), text, {QStringLiteral("--ntlm")})
                         .isEmpty());
        }
        // Only arguments that end in .idx are turned into paths. missing.idx gets one as well, to
        // a file that no test creates.
        for (QString &argument : arguments) {
            if (argument.endsWith(QStringLiteral(".idx")))
                argument = Path(argument);
        }
        const Run run = RunTool(arguments, input);
        QCOMPARE(run.exitCode, exitCode);
        if (!output.isEmpty())
            QCOMPARE(run.out, output);
        // Nothing that was typed comes back.
        for (const QByteArray &secret : {QByteArray("password"), QByteArray("hunter2"),
                                         QByteArray("qwertz"), QByteArray("Passwört")}) {
            // Both streams are searched in each row, whatever the outcome, so the refusal of a
            // password given as an argument must not repeat it either.
            QVERIFY(!run.out.contains(secret));
            QVERIFY(!run.err.contains(secret));
        }
    }

    void buildErrors_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("message");
        const QByteArray first = "0000000000000000000000000000000000000001:1\n";
        const QByteArray second = "0000000000000000000000000000000000000002:5\n";
        QTest::newRow("unsorted") << first + second + first << QByteArray("Zeile 3");
        // Two equal hashes in a row are an error just like a descending one, so the order has to
        // be strictly ascending. The line named is the one where the order breaks, here the third.
        QTest::newRow("repeated") << first + second + second << QByteArray("Zeile 3");
        QTest::newRow("no count") << first + "0000000000000000000000000000000000000003\n"
                                  << QByteArray("Zeile 2");
        QTest::newRow("short hash") << first + second + "00000000000000000000000000000000004:1\n"
                                    << QByteArray("Zeile 3");
        QTest::newRow("empty, as from a failed unpacker")
            << QByteArray() << QByteArray("keinen Eintrag");
        QTest::newRow("only counts of 0")
            << QByteArray("0000000000000000000000000000000000000001:0\n")
            << QByteArray("keinen Eintrag");
    }

    // A broken list names its line, ends with exit code 3 and leaves the
    // index it was to replace as it was, and no other file.
    void buildErrors() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, message);
        QTemporaryDir target;
        const QString index = target.filePath(QStringLiteral("x.idx"));
        // A good index is put in place first. The failing build then has something to damage, and
        // the single entry checked at the end shows that it is still the old one.
        QCOMPARE(RunTool({QStringLiteral("build"), QStringLiteral("-o"), index},
                         "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:7\n")
                     .exitCode,
                 0);
        const Run run = RunTool({QStringLiteral("build"), QStringLiteral("-o"), index}, text);
        QCOMPARE(run.exitCode, 3);
        QVERIFY2(run.err.contains(message), run.err.constData());
        // Hidden files are listed too, because the builder's temporary files have names that begin
        // with a dot and a leftover would otherwise go unnoticed.
        QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("x.idx")});
        QCOMPARE(hashindex::Index::Open(index.toStdString()).EntryCount(), std::uint64_t(1));
    }

    // An index given with -o gets its folder, as the default one does; a
    // folder that cannot be made is a German error with exit code 3.
    void indexGoesIntoANewFolder() {
        QTemporaryDir target;
        const QString index = target.filePath(QStringLiteral("neu/tiefer/x.idx"));
        const Run run = RunTool({QStringLiteral("build"), QStringLiteral("-o"), index},
                                "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:7\n");
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(hashindex::Index::Open(index.toStdString()).EntryCount(), std::uint64_t(1));

        // A plain file stands where a folder would have to be made. This fails for any user,
        // whereas a folder without write permission would not stop the tests when run as root.
        QFile blocker(target.filePath(QStringLiteral("datei")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const Run blocked = RunTool({QStringLiteral("build"), QStringLiteral("-o"),
                                     target.filePath(QStringLiteral("datei/x.idx"))},
                                    "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:7\n");
        QCOMPARE(blocked.exitCode, 3);
        QVERIFY2(blocked.err.contains("Der Ordner lässt sich nicht anlegen"),
                 blocked.err.constData());
    }

    // A build removes the temporary file that a killed build of the same
    // index left behind, and only that: not one still locked by a running
    // build, nor one just made, nor another index's.
    void leftoversOfAKilledBuildAreRemoved() {
        QTemporaryDir target;
        // Makes a file with the name pattern of a build's temporary file. With `old`, access and
        // modification time are set 600 s back; that comes after closing, since writing would set
        // the time to now again.
        const auto make = [&](const char *name, bool old) {
            const QString path = target.filePath(QString::fromLatin1(name));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write("half an index") < 0)
                return QString();
            file.close();
            if (old) {
                const timeval then[2] = {{std::time(nullptr) - 600, 0},
                                         {std::time(nullptr) - 600, 0}};
                ::utimes(path.toLocal8Bit().constData(), then);
            }
            return path;
        };
        // Each of the other three files differs from this one in a single trait: one is locked,
        // one is new and one belongs to another index. Each trait alone has to be enough to keep a
        // file.
        const QString killed = make(".x.idx.tmp-AbC123", true);
        const QString running = make(".x.idx.tmp-DeF456", true);
        const QString fresh = make(".x.idx.tmp-GhI789", false);
        const QString other = make(".y.idx.tmp-JkL012", true);
        // Stands for the running build. The lock belongs to this open file, so it lasts until the
        // descriptor is closed, which happens only after the tool has ended; the tool is another
        // process and finds the file locked.
        const int held = ::open(running.toLocal8Bit().constData(), O_RDONLY);
        QVERIFY(held >= 0 && ::flock(held, LOCK_EX) == 0);

        const Run run = RunTool({QStringLiteral("build"), QStringLiteral("-o"),
                                 target.filePath(QStringLiteral("x.idx"))},
                                "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:7\n");
        ::close(held);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(!QFileInfo::exists(killed));
        for (const QString &kept : {running, fresh, other})
            QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
    }

    // Every exported file is the range answer byte for byte, so any static
    // server can stand in for the range API.
    void exportServesRangeAnswers() {
        RangeServer server;
        const QString index = Path(QStringLiteral("export.idx"));
        QCOMPARE(RunLimited(FetchArguments("download", "-o", index, server)).exitCode, 0);
        const QString target = Path(QStringLiteral("export"));
        const Run run = InProcess([&] {
            // One range more than was fetched, so that the export also covers a range without any
            // entry: it has to become an empty file rather than be left out.
            return indextool::RunExport(index.toStdString(), target.toStdString(), Ranges + 1);
        });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const hashindex::Index opened = hashindex::Index::Open(index.toStdString());
        for (std::uint32_t prefix = 0; prefix <= Ranges; ++prefix) {
            QFile file(target + QLatin1Char('/') +
                       QString::fromStdString(hashindex::PrefixText(prefix)));
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Compared twice: with the text that the index gives for the range, and by size with
            // what the server sent for it. The second check would notice an error that index and
            // export have in common, such as an extra line end.
            QCOMPARE(file.readAll().toStdString(), opened.RangeText(prefix));
            QCOMPARE(file.size(),
                     qint64(RangeBody(RangeEntries(prefix, 0)).size()) * (prefix < Ranges ? 1 : 0));
        }
        // Counts hidden files as well, so 2049 means one file per range and no temporary file left
        // over.
        QCOMPARE(QDir(target).entryList(QDir::Files | QDir::Hidden).size(), int(Ranges + 1));
    }

    void infoAndVerify() {
        const QString index = BuildIndex(QStringLiteral("info.idx"),
                                         "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:12345\n");
        QVERIFY(!index.isEmpty());
        const Run info = RunTool({QStringLiteral("info"), QStringLiteral("-i"), index});
        QCOMPARE(info.exitCode, 0);
        QVERIFY(info.out.contains("Art: SHA-1\nEinträge: 1\nQuelle: stdin\n"));
        QCOMPARE(RunTool({QStringLiteral("verify"), QStringLiteral("-i"), index}).exitCode, 0);

        // One flipped bit in the last byte of the payload.
        QFile file(index);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(file.size() - 1));
        char last = 0;
        QVERIFY(file.getChar(&last));
        // Reading the byte moved the position past the end of the file, so it is set back; writing
        // without that would append a byte instead of changing the last one.
        QVERIFY(file.seek(file.size() - 1));
        QVERIFY(file.putChar(char(last ^ 1)));
        file.close();
        const Run damaged = RunTool({QStringLiteral("verify"), QStringLiteral("-i"), index});
        QCOMPARE(damaged.exitCode, 3);
        QVERIFY(damaged.err.contains("beschädigt"));
    }

    // A compact index from the text and from the exact index of the same
    // text: the same file (but for the time written and so the header's
    // checksum); check, check --batch and verify answer as with the exact
    // index, info tells the form, merged entries and false-alarm rate.
    void compactIndex() {
        std::mt19937_64 random(8);
        // These two hashes are known passwords' digests that the checks below look up; the other
        // 3000 are random, from a fixed seed, so that each run sees the same list of 3002 entries.
        std::vector<std::string> lines = {"5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:12345",
                                          "7C4A8D09CA3762AF61E59520943DC26494F8941B:1234567"};
        for (int i = 0; i < 3000; ++i) {
            std::uint8_t hash[20];
            for (std::uint8_t &byte : hash)
                byte = std::uint8_t(random());
            lines.push_back(Hex(hash, 20) + ":" + std::to_string(1 + random() % 50));
        }
        // All lines begin with 40 upper-case digits, and in ASCII the digits come before the
        // letters, so sorting the text gives the order of the hashes that build demands.
        std::sort(lines.begin(), lines.end());
        QByteArray text;
        for (const std::string &line : lines)
            text += QByteArray::fromStdString(line) + "\n";
        const QString exact = BuildIndex(QStringLiteral("exact.idx"), text);
        const QString built =
            BuildIndex(QStringLiteral("built.idx"), text, {QStringLiteral("--compact")});
        QVERIFY(!exact.isEmpty() && !built.isEmpty());
        // The folder in this path does not exist yet, so the compact command has to make it, as
        // build does.
        const QString converted = Path(QStringLiteral("neu/converted.idx"));
        const Run compact = RunTool({QStringLiteral("compact"), exact, converted});
        QVERIFY2(compact.exitCode == 0, compact.err.constData());
        QVERIFY(compact.out.startsWith("Kompakter Index geschrieben: "));
        QVERIFY(compact.out.endsWith(" (3.002 Einträge, 0 zusammengelegt)\n"));
        QFile builtFile(built), convertedFile(converted);
        QVERIFY(builtFile.open(QIODevice::ReadOnly) && convertedFile.open(QIODevice::ReadOnly));
        QByteArray builtBytes = builtFile.readAll(), convertedBytes = convertedFile.readAll();
        // The sizes are compared before the fields are blanked, so that a failure tells a
        // different length apart from different content.
        QCOMPARE(builtBytes.size(), convertedBytes.size());
        for (QByteArray *bytes : {&builtBytes, &convertedBytes}) {
            bytes->replace(40, 8, QByteArray(8, '\0'));  // when written
            bytes->replace(120, 8, QByteArray(8, '\0')); // the header's checksum
        }
        QVERIFY(builtBytes == convertedBytes);

        // The same questions go to all three indexes and must get the same answers, since no
        // entries were merged and each count is kept in full.
        for (const QString &index : {built, converted, exact}) {
            const QStringList check{QStringLiteral("check"), QStringLiteral("-i"), index};
            const Run found = RunTool(check, "password\n");
            QCOMPARE(found.exitCode, 1);
            QCOMPARE(found.out, QByteArray("Gefunden: 12.345-mal in bekannten Datenlecks.\n"));
            QCOMPARE(RunTool(check, "password1\n").out, QByteArray("Nicht gefunden.\n"));
            const Run batch =
                RunTool(check + QStringList{QStringLiteral("--batch"), QStringLiteral("-")},
                        "hunter2\n123456\n");
            QCOMPARE(batch.exitCode, 1);
            QCOMPARE(batch.out, QByteArray("Zeile 2: gefunden (1.234.567-mal)\n"
                                           "Geprüft: 2, gefunden: 1, nicht gefunden: 1\n"));
            QCOMPARE(RunTool({QStringLiteral("verify"), QStringLiteral("-i"), index}).exitCode, 0);
        }

        // Neither command was given a width, so 32 is the default that both use. With the 20 bits
        // of the prefix that makes 52 bits per hash, and 3002 entries among 4,503,599,627,370,496
        // possible values give the rate expected below.
        const Run info = RunTool({QStringLiteral("info"), QStringLiteral("-i"), converted});
        QCOMPARE(info.exitCode, 0);
        QVERIFY2(info.out.contains("Art: SHA-1\nEinträge: 3.002\n"), info.out.constData());
        QVERIFY2(info.out.contains("Index: kompakt (32 Bits je Hash nach dem Präfix)\n"
                                   "Zusammengelegt: 0 Einträge"),
                 info.out.constData());
        // 3002 / 2^52
        QVERIFY2(info.out.contains("Fehlalarmrate: 6,7·10^-13 (etwa 1 zu 1.500.199.742.628)"),
                 info.out.constData());
        QVERIFY(RunTool({QStringLiteral("info"), QStringLiteral("-i"), exact})
                    .out.contains("Index: genau"));

        // 24 and 40 are the two ends of the allowed range, one given to build and the other to
        // compact. The values just outside are refused in compactRefusals.
        const QString narrow =
            BuildIndex(QStringLiteral("narrow.idx"), text, {QStringLiteral("--compact=24")});
        QVERIFY(!narrow.isEmpty());
        QCOMPARE(hashindex::Index::Open(narrow.toStdString()).KeptBits(), 24u);
        QCOMPARE(RunTool({QStringLiteral("compact"), exact, Path(QStringLiteral("40.idx")),
                          QStringLiteral("--bits=40")})
                     .exitCode,
                 0);
        QCOMPARE(hashindex::Index::Open(Path(QStringLiteral("40.idx")).toStdString()).KeptBits(),
                 40u);
    }

    // Bits outside 24–40 are a usage error; compacting a compact index,
    // exporting one, or compacting no index is refused, and no file is left.
    void compactRefusals_data() {
        // The names are relative and refer to the folder that the test makes current. Rows with
        // exit code 2 are refused for how they are called, those with 3 for what the files are.
        // Each row that names an output calls it x.idx, so one check for that name covers them
        // all.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");
        const QByteArray bits = "Wert außerhalb des Bereichs bei ";
        QTest::newRow("build, 23 bits")
            << QStringList{"build", "--compact=23", "-o", "x.idx", "text.txt"} << 2
            << bits + "--compact (24–40).";
        QTest::newRow("build, 41 bits")
            << QStringList{"build", "--compact=41", "-o", "x.idx", "text.txt"} << 2
            << bits + "--compact (24–40).";
        QTest::newRow("build, bits no number")
            << QStringList{"build", "--compact=viel", "-o", "x.idx", "text.txt"} << 2
            << QByteArray("Ungültiger Wert bei einer Option.");
        QTest::newRow("compact, 12 bits")
            << QStringList{"compact", "exact.idx", "x.idx", "--bits=12"} << 2
            << bits + "--bits (24–40).";
        QTest::newRow("compact, no output") << QStringList{"compact", "exact.idx"} << 2
                                            << QByteArray("Es fehlt eine nötige Angabe");
        QTest::newRow("compact of a compact index")
            << QStringList{"compact", "compact.idx", "x.idx"} << 3
            << QByteArray("Der Index ist schon kompakt");
        QTest::newRow("compact of no index")
            << QStringList{"compact", "missing.idx", "x.idx"} << 3 << QByteArray("missing.idx");
        QTest::newRow("export of a compact index")
            << QStringList{"export", "-i", "compact.idx", "x.idx"} << 3
            << QByteArray("lässt sich nicht exportieren");
    }
    void compactRefusals() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        QTemporaryDir target;
        // The child process inherits the current folder, which is how the relative names of the
        // rows find their files.
        QDir::setCurrent(target.path());
        const QByteArray text = "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:7\n";
        QFile list(target.filePath(QStringLiteral("text.txt")));
        QVERIFY(list.open(QIODevice::WriteOnly) && list.write(text) == text.size());
        list.close();
        QCOMPARE(RunTool({QStringLiteral("build"), QStringLiteral("-o"),
                          QStringLiteral("exact.idx"), QStringLiteral("text.txt")})
                     .exitCode,
                 0);
        QCOMPARE(
            RunTool({QStringLiteral("build"), QStringLiteral("--compact"), QStringLiteral("-o"),
                     QStringLiteral("compact.idx"), QStringLiteral("text.txt")})
                .exitCode,
            0);
        const Run run = RunTool(arguments);
        // Set back to the shared folder before the checks, since the temporary folder is deleted
        // when the test returns and must not be the current one then.
        QDir::setCurrent(folder.path());
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message), run.err.constData());
        QVERIFY(!QFileInfo::exists(target.filePath(QStringLiteral("x.idx"))));
        // The three files are text.txt, exact.idx and compact.idx, made above. Hidden ones are
        // counted too, so a temporary file left by the refused command would be noticed.
        QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
    }

    // audit through the real program: against an index it runs offline, with
    // --base it becomes the network program and asks a range server; the
    // export as a file or on standard input. The report names entries, never
    // a password or a digest.
    void audit_data() {
        QTest::addColumn<QStringList>("arguments"); // EXPORT, INDEX, OTHER and BASE are filled in
        QTest::addColumn<bool>("fromStdin");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lines");
        // Three rows share these lines, so an index, standard input and the range server must all
        // lead to the same report. Entries with the same password are grouped under one count, and
        // a user name that contains the password is replaced by a remark.
        const QStringList found{
            QStringLiteral("Export von KeePassXC."),
            QStringLiteral("  4.711-mal, gleiches Passwort bei 2 Einträgen:"),
            QStringLiteral("      Mail – https://mail.example – Benutzer: anna@example.org"),
            QStringLiteral("      Forum – https://forum.example – Benutzer: anna"),
            QStringLiteral("  12-mal:"),
            QStringLiteral(
                "      Router – http://router.example – Benutzer: (enthält das Passwort)"),
            QStringLiteral("Geprüft: 5, in der Liste: 3, leer: 1")};
        QTest::newRow("index") << QStringList{QStringLiteral("audit"), QStringLiteral("EXPORT"),
                                              QStringLiteral("-i"), QStringLiteral("INDEX")}
                               << false << 1 << found;
        QTest::newRow("index, standard input")
            << QStringList{QStringLiteral("audit"), QStringLiteral("-"), QStringLiteral("--index"),
                           QStringLiteral("INDEX")}
            << true << 1 << found;
        QTest::newRow("range look-ups")
            << QStringList{QStringLiteral("audit"), QStringLiteral("EXPORT"),
                           QStringLiteral("--base"), QStringLiteral("BASE")}
            << false << 1 << found;
        QTest::newRow("none in the list")
            << QStringList{QStringLiteral("audit"), QStringLiteral("EXPORT"), QStringLiteral("-i"),
                           QStringLiteral("OTHER")}
            << false << 0
            << QStringList{QStringLiteral("Keines der Passwörter steht in der Liste."),
                           QStringLiteral("Geprüft: 5, in der Liste: 0, leer: 1")};
    }
    void audit() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, fromStdin);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);
        const QString exportFile = QFINDTESTDATA("data/exports/keepassxc.csv");
        QVERIFY(!exportFile.isEmpty());
        // Two of the export's passwords, "Sommer2019!" (twice) and "letmein-77".
        QByteArray list;
        // The digests are computed here, so the list follows the passwords written above it. build
        // needs them ascending, and nothing sorts them: if a password is changed, the order of the
        // two may have to change as well.
        for (const auto &[password, count] :
             {std::pair{QByteArray("Sommer2019!"), 4711}, {QByteArray("letmein-77"), 12}})
            list += QCryptographicHash::hash(password, QCryptographicHash::Sha1).toHex().toUpper() +
                    ":" + QByteArray::number(count) + "\n";
        QVERIFY(list.startsWith("0C9F")); // sorted as it stands
        const QString index = BuildIndex(QStringLiteral("audit.idx"), list);
        const QString other = BuildIndex(QStringLiteral("audit-other.idx"),
                                         "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:1\n");
        QVERIFY(!index.isEmpty() && !other.isEmpty());
        // Holds the same list as the index, which is why both ways can expect the same counts. It
        // is started for every row, also for those that don't use it.
        const ListServer server(list);
        for (QString &argument : arguments) {
            if (argument == QStringLiteral("EXPORT"))
                argument = exportFile;
            else if (argument == QStringLiteral("INDEX"))
                argument = index;
            else if (argument == QStringLiteral("OTHER"))
                argument = other;
            else if (argument == QStringLiteral("BASE"))
                argument = server.Base();
        }
        QFile file(exportFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Run run = RunTool(arguments, fromStdin ? file.readAll() : QByteArray());
        QCOMPARE(run.exitCode, exitCode);
        // Split into lines so that each expected line has to appear whole, not as a part of a
        // longer one. Their order is not checked.
        const QStringList out = QString::fromUtf8(run.out).split(QLatin1Char('\n'));
        for (const QString &line : lines)
            QVERIFY2(out.contains(line), qPrintable(line + QStringLiteral(" in:\n") + run.out));
        const QByteArray both = run.out + run.err;
        for (const QByteArray &password : {QByteArray("Sommer2019"), QByteArray("letmein-77"),
                                           QByteArray("Pa,ss"), QByteArray("kx7#Lq9")})
            QVERIFY2(!both.contains(password), both.constData());
        // A run of 20 hexadecimal digits would be half a SHA-1 digest. The limit is wider than in
        // VerifyQuiet, since this report may contain longer figures and names taken from the
        // export.
        QVERIFY(!QRegularExpression(QStringLiteral("[0-9A-Fa-f]{20}"))
                     .match(QString::fromUtf8(both))
                     .hasMatch());
    }

    // What audit refuses, with its exit code and a German text; never with
    // what was typed (the export's name excepted).
    void auditRefusals_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        const QString file = QStringLiteral("EXPORT");
        QTest::newRow("no export") << QStringList{QStringLiteral("audit")} << 2
                                   << QStringLiteral("Es fehlt eine nötige Angabe");
        QTest::newRow("two exports") << QStringList{QStringLiteral("audit"), file, file} << 2
                                     << QStringLiteral("Ungültiger Aufruf.");
        QTest::newRow("index and base")
            << QStringList{QStringLiteral("audit"),  file,
                           QStringLiteral("-i"),     QStringLiteral("x.idx"),
                           QStringLiteral("--base"), QStringLiteral("http://127.0.0.1:9/range/")}
            << 2 << QStringLiteral("Diese Angaben schließen einander aus.");
        QTest::newRow("base without http")
            << QStringList{QStringLiteral("audit"), file, QStringLiteral("--base"),
                           QStringLiteral("ftp://127.0.0.1/range/")}
            << 2 << QStringLiteral("Die Basisadresse muss mit http:// oder https:// beginnen.");
        // INDEX is filled in so that the index is fine and the missing export is the only thing to
        // complain about.
        QTest::newRow("no such export")
            << QStringList{QStringLiteral("audit"), QStringLiteral("missing.csv"),
                           QStringLiteral("-i"), QStringLiteral("INDEX")}
            << 3 << QStringLiteral("Die Exportdatei lässt sich nicht öffnen");
        QTest::newRow("no index where it is looked for")
            << QStringList{QStringLiteral("audit"), file} << 3
            << QStringLiteral("oder --base https://api.pwnedpasswords.com/range/");
    }
    void auditRefusals() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        const QString index = BuildIndex(QStringLiteral("refusals.idx"),
                                         "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:1\n");
        QVERIFY(!index.isEmpty());
        for (QString &argument : arguments) {
            if (argument == QStringLiteral("EXPORT"))
                argument = QFINDTESTDATA("data/exports/keepassxc.csv");
            else if (argument == QStringLiteral("INDEX"))
                argument = index;
        }
        // The default index lies below XDG_DATA_HOME or HOME. With the first removed and the
        // second pointing to an empty folder, the row without -i finds none, even on a machine
        // whose user has a real index.
        QTemporaryDir home; // no index below it
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("XDG_DATA_HOME"));
        environment.insert(QStringLiteral("HOME"), home.path());
        const Run run = RunTool(arguments, {}, environment);
        QCOMPARE(run.exitCode, exitCode);
        // Refusals go to standard error alone, so a script that reads the report gets nothing it
        // could take for one.
        QCOMPARE(run.out, QByteArray());
        QVERIFY2(QString::fromUtf8(run.err).contains(error), run.err.constData());
    }

    // The offline commands start without the network's libraries: the
    // dynamic loader (LD_DEBUG=libs) names every library it looks for, and
    // none of them is libcurl or a TLS library. The
    // last row, which becomes the network program, shows that it does load
    // libcurl then, so the check can fail.
    void offlineCommandsLoadNoNetworkLibraries_data() {
        QTest::addColumn<QStringList>("arguments"); // INDEX and FOLDER are filled in
        QTest::addColumn<bool>("network");
        const QString index = QStringLiteral("INDEX");
        QTest::newRow("check") << QStringList{QStringLiteral("check"), QStringLiteral("-i"), index,
                                              QStringLiteral(
                                                  "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8")}
                               << false;
        QTest::newRow("check --batch")
            << QStringList{QStringLiteral("check"), QStringLiteral("-i"), index,
                           QStringLiteral("--batch"), QStringLiteral("-")}
            << false;
        QTest::newRow("info") << QStringList{QStringLiteral("info"), QStringLiteral("-i"), index}
                              << false;
        QTest::newRow("verify") << QStringList{QStringLiteral("verify"), QStringLiteral("-i"),
                                               index}
                                << false;
        QTest::newRow("compact") << QStringList{QStringLiteral("compact"), index,
                                                QStringLiteral("FOLDER/c.idx")}
                                 << false;
        QTest::newRow("build") << QStringList{QStringLiteral("build"), QStringLiteral("-o"),
                                              QStringLiteral("FOLDER/b.idx"), QStringLiteral("-")}
                               << false;
        QTest::newRow("audit with an index")
            << QStringList{QStringLiteral("audit"), QStringLiteral("-"), QStringLiteral("-i"),
                           index}
            << false;
        // The base address is refused for its scheme, as in auditRefusals, but by the network
        // program. libcurl has been loaded by then, and no look-up is made.
        QTest::newRow("audit at a range base")
            << QStringList{QStringLiteral("audit"), QStringLiteral("-"), QStringLiteral("--base"),
                           QStringLiteral("ftp://127.0.0.1/range/")}
            << true;
    }
    void offlineCommandsLoadNoNetworkLibraries() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, network);
        const QString index = BuildIndex(QStringLiteral("libraries.idx"),
                                         "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:1\n");
        QVERIFY(!index.isEmpty());
        QTemporaryDir out;
        // The words are replaced inside an argument as well, since FOLDER is only the beginning of
        // a path here; audit() replaces whole arguments instead.
        for (QString &argument : arguments)
            argument.replace(QStringLiteral("INDEX"), index)
                .replace(QStringLiteral("FOLDER"), out.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("libs"));
        // All rows get the same input, whether it makes sense to the command or not. What is
        // loaded is the question, so the exit code is not looked at, only that the program did not
        // crash.
        const Run run =
            RunTool(arguments, "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8:1\n", environment);
        QVERIFY(!run.crashed);
        const QString loader = QString::fromUtf8(run.err);
        // Shows that the loader really reported its search on standard error. Without that, the
        // checks for missing names would pass on an empty text.
        QVERIFY2(loader.contains(QStringLiteral("find library=libc.so")), run.err.constData());
        QCOMPARE(loader.contains(QStringLiteral("find library=libcurl")), network);
        // Looked at only for the offline rows, since libcurl may bring a TLS library of its own
        // choice.
        if (!network) {
            for (const char *library : {"libssl", "libcrypto", "libgnutls", "libnghttp2"})
                QVERIFY2(!loader.contains(QStringLiteral("find library=") + QLatin1String(library)),
                         library);
        }
    }

    // Every command's help names the index it uses when none is given, as
    // this user's environment makes the path.
    void helpNamesTheDefaultIndex_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("dataHome");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("folder");
        const QString xdg = QStringLiteral("/srv/daten");
        const QString home = QStringLiteral("/home/erika");
        // Two rows for each of the seven commands. In the first, both variables are set and
        // XDG_DATA_HOME has to win; in the second it is absent and the path is made from HOME. The
        // paths need not exist, as only the help text is asked for.
        for (const char *command :
             {"build", "download", "refresh", "check", "info", "verify", "export"}) {
            QTest::addRow("%s, XDG_DATA_HOME", command)
                << command << xdg << home << xdg + QStringLiteral("/brenvik-lekmora/");
            QTest::addRow("%s, HOME", command)
                << command << QString() << home
                << home + QStringLiteral("/.local/share/brenvik-lekmora/");
        }
    }

    void helpNamesTheDefaultIndex() {
        QFETCH(QString, command);
        QFETCH(QString, dataHome);
        QFETCH(QString, home);
        QFETCH(QString, folder);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Removed first, so that the value of the person running the tests can't leak into the
        // rows that go by HOME alone.
        environment.remove(QStringLiteral("XDG_DATA_HOME"));
        if (!dataHome.isEmpty())
            environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        environment.insert(QStringLiteral("HOME"), home);
        const Run run = RunTool({command, QStringLiteral("--help")}, {}, environment);
        QCOMPARE(run.exitCode, 0);
        const QString help = QString::fromUtf8(run.out);
        QVERIFY2(help.contains(QStringLiteral("(Standard: ") + folder +
                               QStringLiteral("pwned-sha1.idx, mit --ntlm ") + folder +
                               QStringLiteral("pwned-ntlm.idx)")),
                 qPrintable(help));
        QVERIFY(!help.contains(QStringLiteral("Datenordner")));
    }
};

int main(int argc, char *argv[]) {
    // Comes before anything of Qt: the child is to run the library only, and Qt Test would not
    // know the flag.
    if (argc > 1 && std::strcmp(argv[1], LimitedChildFlag) == 0)
        return RunLimitedChild(argc, argv);
    // Needed by the tests that start processes, and by StartLimited, which asks it for the path of
    // this program.
    QCoreApplication application(argc, argv);
    TestIndexTool test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_indextool.moc"
