// telvaroctl: the dispatch side of the server from the command line, and the reference
// client of both pipes and of the HTTP endpoint: queue a command, upload a file, stop an
// upload, ask for the fuel report, follow the data pipe; list the terminals and their
// tasks, cancel tasks, show the server's health, a terminal's history and its last record.

#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/telvaroctl/Ctl.h"

namespace telvaro::ctl {
namespace {

// Exit status for misuse. Run returns it when no subcommand is given, and main returns it for any
// UsageError, which includes every parse error CLI11 reports.
constexpr int UsageStatus = 2;

// Builds the whole command line with CLI11 and parses it once. It then hands the options to the
// handler of the one subcommand given and returns that handler's result as the exit status. Help
// and version end the run with status 0, and a bare invocation prints help and returns
// UsageStatus.
int Run(int argc, char** argv) {
  CommonOptions o;
  CLI::App app{"The dispatch side of the Telvaro server: requests on its command pipe, records from its data "
               "pipe, and its HTTP endpoint.",
               "telvaroctl"};
  // TELVARO_VERSION is a string literal joined to the prefix at compile time. The flag surfaces
  // from parse as CLI::CallForVersion, and its text is printed below.
  app.set_version_flag("--version", "telvaroctl " TELVARO_VERSION, "print the version and exit");
  app.footer(
      "The settings (telvaroserver.ini) and event names (events.txt) of the program directory give the pipes, "
      "the HTTP endpoint and the shape of record lines. Text arguments are UTF-8; they travel as Windows-1251.");
  // The common options may also follow the command.
  app.fallthrough();
  // Each common option writes straight into a field of o, and one left off the line keeps whatever
  // value o already holds.
  app.add_option("--home", o.home,
                 "program directory of the server (default: the directory of this program, or " TELVARO_CONFIG_DIR
                 " when that holds no telvaroserver.ini)")
      ->type_name("DIR");
  app.add_option("--pipe-dir", o.pipeDir, "directory of the pipe sockets ([Server] PipeDir, else /tmp)")
      ->type_name("DIR");
  app.add_option("--data-pipe", o.dataPipe, "name of the data pipe ([Server] PipeChannel, else TelvaroPipe)")
      ->type_name("NAME");
  app.add_option("--cmd-pipe", o.cmdPipe, "name of the command pipe ([Server] CmdChannel, else CmdPipe)")
      ->type_name("NAME");
  app.add_option("--http", o.http,
                 "the server's HTTP endpoint, [https://]HOST:PORT ([Http] Address and Port, HTTPS with CertFile, "
                 "else 127.0.0.1:4002)")
      ->type_name("HOST:PORT");
  app.add_option("--token", o.token, "the endpoint's bearer token ([Http] Token)")->type_name("TOKEN");
  // Only 1 to 86400 seconds (a day) are accepted. capture_default_str makes the help show the
  // starting value of o.timeout.
  app.add_option("--timeout", o.timeout, "seconds to wait for an answer")
      ->check(CLI::Range(1L, 86400L))
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_flag("--any-id", o.anyId, "take a terminal ID as it is instead of requiring an IMEI of 15 digits");

  // Only one subcommand can be parsed, so its arguments share these variables. id serves command,
  // upload, stop, tasks, cancel, history and last, and json serves tail, terminals, tasks, cancel
  // and status.
  std::string id, text, type, file, from, to;
  CommandText cmd;
  auto* command = app.add_subcommand(
      "command",
      "queue a command for terminal ID and print the bytes queued: through the HTTP endpoint, which gives the task's "
      "number, unless the settings switch it off ([Http] Port=0); then on the command pipe, which confirms nothing");
  command->add_option("ID", id, "the terminal's IMEI")->required();
  command->add_option("TEXT", cmd.text,
                      "the command; on the command pipe it may not begin with \"f\" or \"d\" nor hold \"REPORT*\"")
      ->required();
  // At most 365 days. When --ttl is absent, cmd.ttl keeps the value CommandText starts it with.
  command->add_option("--ttl", cmd.ttl, "seconds the command may wait for its terminal before it is dropped (HTTP)")
      ->check(CLI::Range(1L, 365L * 86400))
      ->type_name("SECONDS");
  command->add_flag("--hex", cmd.hex, "TEXT is bytes in hexadecimal, e.g. \"0C\" or \"05 01 00\"");
  command->add_flag("--frame", cmd.frame,
                    "wrap the bytes in a command frame (signature, length, kind 4, checksum) as the server "
                    "encodes its own commands; its first byte is the command's kind");

  auto* upload = app.add_subcommand("upload", "upload FILE to terminal ID on the command pipe, which confirms nothing");
  upload->add_option("ID", id, "the terminal's IMEI")->required();
  upload->add_option("TYPE", type, "the file type digit, 0 to 9")->required();
  upload->add_option("FILE", file, "the file")->required();

  auto* stop = app.add_subcommand("stop", "stop the file uploads queued for terminal ID");
  stop->add_option("ID", id, "the terminal's IMEI")->required();

  auto* report = app.add_subcommand(
      "report", "ask for the fuel report of FROM to TO; prints the path of the report file, then the file");
  report->add_option("FROM", from, "first date, as the server reads dates")->required();
  report->add_option("TO", to, "last date")->required();

  bool json = false;
  // Starts at -1, which the check keeps a user from typing, so a negative count reaching Tail or
  // TailStream only ever means --count was left off.
  long count = -1;
  auto* tail = app.add_subcommand("tail", "follow the data pipe: each record as its log line, or as JSON");
  tail->add_flag("--json", json, "one JSON object per line");
  tail->add_option("--count", count, "stop after N records")->check(CLI::NonNegativeNumber);
  StreamTail streamTail;
  // The option pointer is kept so dispatch can tell whether --stream was given. needs() turns
  // --subject or --from-start without it into a parse error, and that parse error becomes a
  // UsageError.
  auto* streamOption =
      tail->add_option("--stream", streamTail.url, "follow the record stream at this NATS URL instead of the data pipe");
  tail->add_option("--subject", streamTail.subject, "the stream's subject prefix")
      ->default_val("telvaro")
      ->needs(streamOption);
  tail->add_flag("--from-start", streamTail.fromStart, "every record the stream holds first")->needs(streamOption);

  auto* terminals = app.add_subcommand("terminals", "list the terminal connections (HTTP)");
  terminals->add_flag("--json", json, "the server's JSON as it came");

  auto* tasks = app.add_subcommand("tasks", "list the tasks queued for terminal ID, in hand-out order (HTTP)");
  tasks->add_option("ID", id, "the terminal's IMEI")->required();
  tasks->add_flag("--json", json, "the server's JSON as it came");

  long long n = 0;
  auto* cancel = app.add_subcommand("cancel", "cancel task N of terminal ID, or all its tasks (HTTP)");
  cancel->add_option("ID", id, "the terminal's IMEI")->required();
  // Its pointer tells dispatch whether N appeared. Without N, Cancel gets std::nullopt, the case
  // the help describes as all the terminal's tasks.
  auto* nOption = cancel->add_option("N", n, "the task's number, as tasks lists it")->check(CLI::NonNegativeNumber);
  cancel->add_flag("--json", json, "the server's JSON as it came");

  auto* status = app.add_subcommand("status", "health and a few metrics; exit status 1 when failing (HTTP)");
  status->add_flag("--json", json, "health and those metrics as one JSON object");

  HistoryOptions historyOptions;
  auto* history = app.add_subcommand(
      "history", "the records the server's record log holds of terminal ID in a time window, by record time (HTTP)");
  history->add_option("ID", id, "the terminal's IMEI")->required();
  history->add_option("--from", historyOptions.from, "start of the window, e.g. 2026-12-10T08:00:00+03:00 (default: 24 h before --to)")
      ->type_name("TIME");
  history->add_option("--to", historyOptions.to, "end of the window, not included (default: now)")->type_name("TIME");
  // IsMember limits the value to the four listed names. capture_default_str shows the format
  // HistoryOptions starts with.
  history->add_option("--format", historyOptions.format, "json and csv over every page; geojson and gpx one page")
      ->check(CLI::IsMember({"json", "geojson", "gpx", "csv"}))
      ->capture_default_str();
  history->add_option("--limit", historyOptions.limit, "records at most (default: all; one page of 10,000 for geojson and gpx)")
      ->check(CLI::Range(1LL, 1000000000LL))
      ->type_name("N");

  auto* last = app.add_subcommand("last", "the last record and last valid position of terminal ID (HTTP)");
  last->add_option("ID", id, "the terminal's IMEI")->required();

  // Zero subcommands are allowed so that a bare telvaroctl reaches the help printout at the end
  // instead of a parse error. A second subcommand is refused by the parser.
  app.require_subcommand(0, 1);
  // CLI11 reports help, version and errors as exceptions. Help and version are printed here with
  // status 0. Any other parse error is rethrown as UsageError, so main prints it with a --help
  // hint and status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }

  // A subcommand tests true only when it was parsed, and at most one can be, so the order of these
  // tests decides nothing. The tail line picks the stream follower only when --stream was given.
  if (*command) return Command(o, id, cmd);
  if (*upload) return Upload(o, id, type, file);
  if (*stop) return Stop(o, id);
  if (*report) return Report(o, from, to);
  if (*tail) return *streamOption ? TailStream(o, streamTail, json, count) : Tail(o, json, count);
  if (*terminals) return Terminals(o, json);
  if (*tasks) return Tasks(o, id, json);
  if (*cancel) return Cancel(o, id, *nOption ? std::optional<long long>(n) : std::nullopt, json);
  if (*status) return Status(o, json);
  if (*history) return History(o, id, historyOptions);
  if (*last) return Last(o, id);
  // Reached only when no subcommand was given.
  std::cout << app.help();
  return UsageStatus;
}

}  // namespace
}  // namespace telvaro::ctl

// Splits failures by kind. UsageError gets the --help hint and UsageStatus, and any other
// std::exception, from setup or a handler, gets its message and status 1. Otherwise Run's result
// is the exit status.
int main(int argc, char** argv) {
  try {
    return telvaro::ctl::Run(argc, argv);
  } catch (const telvaro::ctl::UsageError& e) {
    std::cerr << "telvaroctl: " << e.what() << "\nTry telvaroctl --help.\n";
    return telvaro::ctl::UsageStatus;
  } catch (const std::exception& e) {
    std::cerr << "telvaroctl: " << e.what() << '\n';
    return 1;
  }
}
