/*
 * Passes the program's log messages on to Qt's logging, one category for each channel. A QtLogSink
 * registers itself when constructed and clears the registration when destroyed. Enabled and Write
 * pick the category through the same function, so Qt's logging rules govern both.
 */
#include "app/qt_log.h"

#include <QLoggingCategory>
#include <QString>

namespace {

// Nothing is logged unless a rule asks for it: below critical, all is off.
Q_LOGGING_CATEGORY(zm4Serial, "zm4.serial", QtCriticalMsg)
Q_LOGGING_CATEGORY(zm4Protocol, "zm4.protocol", QtCriticalMsg)
Q_LOGGING_CATEGORY(zm4Reception, "zm4.reception", QtCriticalMsg)

const QLoggingCategory& Category(zm4::log::Channel channel) {
    switch (channel) {
        case zm4::log::Channel::Serial:
            return zm4Serial();
        case zm4::log::Channel::Protocol:
            return zm4Protocol();
        case zm4::log::Channel::Reception:
            return zm4Reception();
    }
    // Reached only by a value outside the enumerators, which is logged as serial.
    return zm4Serial();
}

}  // namespace

QtLogSink::QtLogSink() { zm4::log::SetSink(this); }

// Clears whatever sink is set, so a second QtLogSink alive at the time would lose its registration
// too.
QtLogSink::~QtLogSink() { zm4::log::SetSink(nullptr); }

bool QtLogSink::Enabled(zm4::log::Channel channel, zm4::log::Level level) const {
    const QLoggingCategory& category = Category(channel);
    switch (level) {
        case zm4::log::Level::Debug:
            return category.isDebugEnabled();
        case zm4::log::Level::Info:
            return category.isInfoEnabled();
        case zm4::log::Level::Warning:
            return category.isWarningEnabled();
    }
    return false;
}

void QtLogSink::Write(zm4::log::Channel channel, zm4::log::Level level, std::string_view message) {
    // A string_view need not end in a null, so the length is passed along.
    const QString text = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
    const QLoggingCategory& category = Category(channel);
    switch (level) {
        case zm4::log::Level::Debug:
            // Without noquote Qt would put the text in quotes and escape it.
            qCDebug(category).noquote() << text;
            break;
        case zm4::log::Level::Info:
            qCInfo(category).noquote() << text;
            break;
        case zm4::log::Level::Warning:
            qCWarning(category).noquote() << text;
            break;
    }
}
