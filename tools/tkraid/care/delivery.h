// Where the monitor delivers its events besides the event log: a program of
// the administrator's, the system log, standard error.
#pragma once

#include <string>

#include "mail.h"
#include "monitor_os.h"
#include "watcher.h"

namespace tkraid {

// The arguments and environment a --program gets for an event:
// `EVENT ARRAY [DISK]` (ARRAY is the array's index, "-" when the event is
// not about one; DISK only when it is about a disk) and TKRAID_* variables
// with every field of the event.
std::vector<std::string> ProgramArguments(const Event &event);
Environment ProgramEnvironment(const Event &event);

// Runs `program` for each event and waits for it (at most `timeout`
// seconds), so that it sees the events in order. Never through a shell.
EventSink ProgramSink(const std::string &program, double timeout = 60);

// Appends each event to the event log; a failed write goes to standard error.
EventSink LogSink(const std::string &path);

// Mails each event that WantsMail() to the configured addresses, through
// `sendmail` (the system's, /usr/sbin/sendmail) started directly with the
// message on its standard input; waits at most `timeout` seconds for it.
inline constexpr const char *kSendmail = "/usr/sbin/sendmail";
EventSink MailSink(const MailSettings &settings, const std::string &sendmail = kSendmail,
                   double timeout = 60);

EventSink SystemLogSink();

// One line per event on standard error (--foreground).
EventSink StderrSink();

} // namespace tkraid
