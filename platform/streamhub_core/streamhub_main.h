// The server core's entry: parses the command line (command_line.h), starts the server
// (stream_hub_server.h), serves until SIGINT, SIGTERM or SIGHUP and stops it in order.
// Answers the process's exit status: 0 after a clean stop or --help, 1 when the server
// cannot start, 2 for a bad command line; every failure is one line on standard error. Call once, from
// the process's main thread, before any other thread exists.
#pragma once

extern "C" int streamHubMain(int argc, char** argv);
