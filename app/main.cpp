#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/Unit1.h"
#include "app/qt_log.h"
#include "protocol/exception.h"
#include "protocol/rates.h"
#include "serial/port.h"
#include "zm4_version.h"

namespace {

struct StartOptions {
    QCommandLineOption port{QStringLiteral("port"), QStringLiteral("Start with PATH in the port box."),
                            QStringLiteral("PATH")};
    QCommandLineOption rate{QStringLiteral("rate"),
                            QStringLiteral("Start with RATE in the rate box: one of the sensor's twelve rates as "
                                           "the box lists it or in bit/s (\"921.6k\", \"1843200\", \"9600\")."),
                            QStringLiteral("RATE")};
    QCommandLineOption open{QStringLiteral("open"),
                            QStringLiteral("Open the port at start, as ticking \"Open\" does; a failure shows in "
                                           "the window's error line.")};
    // For start-up measurements and install checks: the program ends once
    // the window's first frame is drawn, with 0.
    QCommandLineOption quitWhenShown{QStringLiteral("quit-when-shown"),
                                     QStringLiteral("End once the window's first frame is drawn.")};
};

// Ends the program once the watched window has painted its first frame.
class FirstFrameQuit : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            // After this frame is out: the quit is taken by the next pass.
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool done_ = false;
};

void Describe(QCommandLineParser& parser, const StartOptions& options) {
    parser.setApplicationDescription(
        QStringLiteral("A desktop tool for serial displacement sensors of the ZM4 family."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({options.port, options.rate, options.open});
    QCommandLineOption hidden = options.quitWhenShown;
    hidden.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(hidden);
}

// --help and --version answer without a display, so they are handled before
// the window system is touched. The options that Qt's application object
// takes (-platform, -style, ...) are parsed only once it has removed them.
bool AsksForHelpOrVersion(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0) return false;
        for (const char* name : {"-h", "--help", "-?", "--help-all", "-v", "--version"})
            if (std::strcmp(a, name) == 0) return true;
    }
    return false;
}

// Usage errors go to stderr with status 2, as zm4ctl's do.
bool Parse(QCommandLineParser& parser, const StartOptions& options, const QStringList& arguments) {
    QString error;
    if (!parser.parse(arguments))
        error = parser.errorText();
    else if (!parser.positionalArguments().isEmpty())
        error = QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
    else if (parser.isSet(options.rate) && zm4::BaudIndexFromText(parser.value(options.rate).toStdString()) < 0)
        error = QStringLiteral("--rate: not one of the sensor's rates (%1): %2")
                    .arg(QString::fromStdString(zm4::BaudChoicesText()), parser.value(options.rate));
    if (error.isEmpty()) return true;
    std::fprintf(stderr, "zm4comm: %s\nTry 'zm4comm --help'.\n", error.toLocal8Bit().constData());
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication::setApplicationName(QStringLiteral("zm4comm"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZM4_VERSION));
    StartOptions options;
    QCommandLineParser parser;
    Describe(parser, options);
    if (AsksForHelpOrVersion(argc, argv)) {
        QCoreApplication core(argc, argv);
        if (!Parse(parser, options, core.arguments())) return 2;
        parser.process(core);  // prints the help or the version and exits
        return 0;
    }

    QApplication application(argc, argv);
    if (!Parse(parser, options, application.arguments())) return 2;
    // Every window shows the icon installed with the menu entry (the icon
    // theme's zm4comm); run from the build tree, where none is installed,
    // the windows keep the platform's default.
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("zm4comm")));
    vcl::UseDesignLook();
    QtLogSink log;  // the core's log into Qt's categories, off unless a rule turns them on
    try {
        auto system = zm4::MakeSystem();
        TForm1 form(*system);
        if (parser.isSet(options.port)) form.PortCombo->SetText(parser.value(options.port));
        // The rate's item is selected, as picking it would (the items are
        // in the order of the rate table).
        if (parser.isSet(options.rate))
            form.BaudCombo->SetItemIndex(zm4::BaudIndexFromText(parser.value(options.rate).toStdString()));
        FirstFrameQuit firstFrame;
        if (parser.isSet(options.quitWhenShown)) form.installEventFilter(&firstFrame);
        form.show();
        // The tick on "Open": the action runs through the toolkit, so a
        // failure lands in the error line like any other.
        if (parser.isSet(options.open)) form.CheckBox1->click();
        return application.exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QStringLiteral("zm4comm"), QString::fromUtf8(e.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QStringLiteral("zm4comm"), QString());
    }
    return 1;
}
