// Hostile presets against the real ffmpeg: the fence around the process, not the template check,
// is what keeps a user's other files, secrets and sockets out of a preset's reach.
#include "ConvertTestUtil.h"
#include "convert/ConvertRunner.h"
#include "diagnostics/TemporaryJournal.h"
#include "platform/Sandbox.h"

#include <QLocalServer>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using namespace hoplin;
using namespace std::chrono_literals;

class TestSandbox : public QObject {
    Q_OBJECT

    QTemporaryDir m_media;
    std::unique_ptr<QTemporaryDir> m_destination;
    std::unique_ptr<QTemporaryDir> m_elsewhere;

    // Converts one copy of the tone with `command`; returns the finished item.
    QueueItem convert(const QString &command)
    {
        const QString input = m_destination->filePath("tone.wav");
        QFile::copy(m_media.filePath("tone.wav"), input);
        return test::convertWith(input, test::wavPreset("ffmpeg -hide_banner -nostdin -y " + command, "hostile"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(test::synthesise(m_media.filePath("tone.wav"), "sine=frequency=440:duration=1"));
        QVERIFY(test::synthesise(m_media.filePath("long.wav"), "sine=frequency=440:duration=20"));
        test::writeFile(test::testHome() + "/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY----- hoplin-test-secret");
    }
    void init()
    {
        if (const auto status = platform::Sandbox::status(); !status.filesystem || !status.network)
            QSKIP(qPrintable("no full fence here: " + status.reason));
        m_destination = std::make_unique<QTemporaryDir>();
        m_elsewhere = std::make_unique<QTemporaryDir>();
    }

    // ffmpeg writes only in the item's own work folder, which goes when the item ends, reads
    // nothing private and reaches no socket: the user's other recording is never replaced,
    // nothing is planted, a key in the home folder reaches no output and nothing arrives.
    void hostilePresetsAreFenced_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reason"); // of the failure; empty: the item succeeds
        const QString pcm = "-i {input} -c:a pcm_s16le {output_base}.wav ", denied = "Permission denied";
        QTest::newRow("relative names") << pcm + "-f wav \"other take.wav\" -f wav .bashrc" << "";
        QTest::newRow("two-pass log")
            << "-f lavfi -i testsrc=size=64x64:rate=10:duration=1 -c:v libx264 -pass 1 -f mp4 {output_base}.wav" << "";
        QTest::newRow("-y over a sibling") << pcm + "-f wav \"{destination}/other take.wav\"" << denied;
        QTest::newRow("climbs out") << pcm + "-f wav \"../other take.wav\"" << denied;
        QTest::newRow("attaches a key")
            << "-i {input} -attach {secret} -metadata:s:t mimetype=text/plain -c:a pcm_s16le -f matroska "
               "{output_base}.wav"
            << "Could not open attachment file"; // ffmpeg leaves the system's reason out here
        QTest::newRow("concatenates a key")
            << "-f data -i concat:{input}|{secret} -c copy -f data {output_base}.wav" << denied;
        QTest::newRow("unix socket") << "-i {input} -f data -i {input} -map 1 -c copy -f data unix:{bus}" << denied;
    }
    void hostilePresetsAreFenced()
    {
        QFETCH(QString, command);
        QFETCH(QString, reason);
        QLocalServer bus; // stands for the session bus, a display server or an agent
        bool reached = false;
        connect(&bus, &QLocalServer::newConnection, this, [&] { reached = true; });
        QVERIFY(bus.listen(m_elsewhere->filePath("bus")));
        const QString sibling = test::writeFile(m_destination->filePath("other take.wav"), "the user's own take");

        const QueueItem item = convert(QString(command)
                                           .replace("{destination}", m_destination->path())
                                           .replace("{secret}", test::testHome() + "/.ssh/id_rsa")
                                           .replace("{bus}", bus.fullServerName()));
        QCOMPARE(item.succeeded.value_or(false), reason.isEmpty());
        QVERIFY2(item.errorDetail.value_or("").contains(reason), qPrintable(item.errorDetail.value_or("")));
        QCOMPARE(test::contents(sibling), QByteArray("the user's own take"));
        const QStringList expected{"other take.wav", "tone.wav"};
        QCOMPARE(test::entries(m_destination->path()), reason.isEmpty() ? expected + QStringList{"tone_conv.wav"} : expected);
        for (const QString &name : test::entries(m_destination->path()))
            QVERIFY(!test::contents(m_destination->filePath(name)).contains("hoplin-test-secret"));
        // Give a connection that did slip out the time to arrive.
        QTest::qWait(100);
        QVERIFY(!reached);
    }

    // A child fenced in as ffmpeg is, trying one thing: every socket family is refused; for an
    // ordinary user too (who needs no_new_privs for the fence at all); and a fence that cannot be
    // built refuses the run instead of leaving it open.
    void confinedProbe_data()
    {
        QTest::addColumn<QStringList>("attempt");
        QTest::addColumn<QString>("expected");
        const QString refused = "refused: " + QString::fromLocal8Bit(strerror(EACCES));
        QTest::newRow("AF_INET TCP") << QStringList{"socket", "2", "1"} << refused;
        QTest::newRow("AF_INET6 UDP") << QStringList{"socket", "10", "2"} << refused;
        QTest::newRow("AF_NETLINK") << QStringList{"socket", "16", "3"} << refused;
        QTest::newRow("AF_PACKET") << QStringList{"socket", "17", "3"} << refused;
        QTest::newRow("AF_UNIX") << QStringList{"socket", "1", "1"} << refused;
        QTest::newRow("socketpair") << QStringList{"socketpair"} << refused;
        QTest::newRow("unprivileged, AF_UNIX") << QStringList{"nobody", "socket", "1", "1"} << refused;
        QTest::newRow("unprivileged, reads") << QStringList{"nobody", "read", "{input}"} << "ok";
        QTest::newRow("writes the null device") << QStringList{"write", "/dev/null"} << "ok";
        QTest::newRow("no descriptor left for the ruleset")
            << QStringList{"starved", "read", "{secret}"} << "Sandbox error: the file system fence could not be applied";
    }
    void confinedProbe()
    {
        QFETCH(QStringList, attempt);
        QFETCH(QString, expected);
        // Open to the unprivileged user, who must still be held to the work folder.
        const QString work = m_elsewhere->path(), input = test::writeFile(work + "/input.wav", "audio");
        QFile::setPermissions(work, QFile::Permissions(0x7777));
        attempt.replaceInStrings("{input}", input).replaceInStrings("{secret}", test::testHome() + "/.ssh/id_rsa");
        QProcess probe;
        probe.start(SANDBOX_PROBE_BIN, QStringList{"fence", work, input} + attempt);
        QVERIFY(probe.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput() + probe.readAllStandardError()).trimmed(), expected);
    }

    // The app killed mid-conversion: its ffmpeg dies with it, and the next start's sweep removes
    // the work folder.
    void aKilledAppLeavesNothingBehind()
    {
        const QString input = m_destination->filePath("long.wav");
        QVERIFY(QFile::copy(m_media.filePath("long.wav"), input));
        QProcess app;
        app.start(SANDBOX_PROBE_BIN, {"convert", input});
        QProcess children; // the conversion's ffmpeg
        QVERIFY(test::waitUntil([&] {
            children.start("pgrep", {"-P", QString::number(app.processId())});
            children.waitForFinished();
            const QStringList work = test::entries(m_destination->path()).filter(OutputFiles::temporaryPrefix);
            return work.size() == 1 && !test::entries(m_destination->filePath(work[0])).isEmpty();
        }));
        const pid_t ffmpeg = pid_t(children.readAllStandardOutput().trimmed().toLongLong());
        QVERIFY(ffmpeg > 0);
        app.kill();
        QVERIFY(app.waitForFinished(10000));
        // The orphan is reaped by init once the signal has killed it.
        QVERIFY(test::waitUntil([&] { return ::kill(ffmpeg, 0) != 0; }, 10s));
        QCOMPARE(test::entries(m_destination->path()).size(), 2);

        TemporaryJournal::shared().sweep();
        QCOMPARE(test::entries(m_destination->path()), QStringList{"long.wav"});
    }
};

HOPLIN_TEST_MAIN(TestSandbox)
#include "tst_sandbox.moc"
