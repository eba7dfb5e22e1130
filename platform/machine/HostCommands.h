// memhost's commands for a machine that runs in the background:
//
//   memhost start  [--folder DIR] [--empty] [--connections N] [--frame-stall-ms MS]
//                  [--hung-app-timeout-ms MS] [--block-timeout-ms MS]
//                                   boot the machine and serve programs, in the background; with --empty a
//                                   folder never booted gets none of the product's drivers (installation
//                                   brings them); it serves at most N connections at once (512) and cuts
//                                   one whose frame has begun when MS milliseconds pass without a byte of
//                                   it (30000); at the session's end a program's window gets 5000 ms for
//                                   each message, 120000 ms while it holds a shutdown block reason
//   memhost stop   [--folder DIR]   end the session (the programs' windows asked and told), shut the machine
//                                   down (the devices told, the hive saved) and wait until it is gone
//   memhost reboot [--folder DIR]   end the session as stop does, then reboot; the programs are cut off
//   memhost status [--folder DIR]   say whether it runs
//   memhost run    [--folder DIR] [--user NAME] [--admin] -- PROGRAM ARGS...
//                                   run a Linux program as a user of the machine (by default the standard
//                                   user "user"), in a session and a logon of its own; its NT system calls go
//                                   to the machine over its socket
//
// The folder is DIR, else $MEMV_MACHINE, else the user's own default folder.
#pragma once

namespace machine {

// Whether the word names one of these commands.
bool IsHostCommand(const char* word);
// Runs the command of argv[0] with its arguments. Exit codes: 0 done, 1 failed, 2 bad usage, 3 (status,
// stop, reboot) no machine runs; run: the program's own exit code, 128 + its signal when one ended it, 125
// when the machine could not run it, 126 when it could not be started.
int RunHostCommand(int argc, char** argv);

} // namespace machine
