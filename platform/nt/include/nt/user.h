// Windows and their message queues, the kernel's side of user32 (the NtUser calls): a window belongs to the
// thread that created it, and its messages go to that thread's queue. Only what hidden windows need that
// hear of the session's end: no painting, no input, no child windows.
#pragma once

#include <ntdef.h>

// A message as the queue hands it out (the layout of user32's MSG), with what kind of message it is.
typedef struct _USER_MESSAGE {
    HANDLE Window;
    ULONG Message;
    ULONG_PTR WParam;
    LONG_PTR LParam;
    ULONG Time; // the machine's tick count when it was queued, in ms
    LONG X;
    LONG Y;
    ULONG Kind; // USER_MESSAGE_*
} USER_MESSAGE, *PUSER_MESSAGE;
static_assert(sizeof(USER_MESSAGE) == 48);

#define USER_MESSAGE_NONE 0   // nothing queued (a call that does not wait)
#define USER_MESSAGE_POSTED 1 // a posted message, taken off the queue (or left there when not removed)
#define USER_MESSAGE_SENT 2   // a sent message: the caller runs the window procedure and replies with its result
#define USER_MESSAGE_QUIT 3   // the thread's quit message (WM_QUIT); WParam is the exit code

// The parent of a message-only window: it never hears of the session's end.
#define USER_MESSAGE_ONLY_PARENT ((HANDLE)(LONG_PTR)-3)

// A program reaches the windows of its own user's programs only: a window of another user's program is
// answered as no window (STATUS_INVALID_HANDLE) by every call that names one.

// A window of the calling thread: a top-level window (Parent NULL) or a message-only one.
// STATUS_NOT_SUPPORTED for any other parent; STATUS_QUOTA_EXCEEDED when the process holds 10,000 windows.
NTSYSCALLAPI NTSTATUS NtUserCreateWindowEx(HANDLE Parent, PHANDLE Window);
// Destroys a window of the calling thread: STATUS_ACCESS_DENIED from another thread, STATUS_INVALID_HANDLE
// for no window. Its posted messages go with it; a message sent to it is answered 0.
NTSYSCALLAPI NTSTATUS NtUserDestroyWindow(HANDLE Window);
// Queues a message to the window's thread; a NULL window is the calling thread's own queue.
// STATUS_ACCESS_DENIED to a window of a program of a higher integrity level (an elevated one's, for a
// standard program); STATUS_QUOTA_EXCEEDED when that queue holds 10,000 posted messages; USER_STATUS_MESSAGE_SYNC_ONLY for a
// system message whose wParam or lParam is a pointer (WM_CREATE, WM_SETTEXT, ...), which can only be sent.
NTSYSCALLAPI NTSTATUS NtUserPostMessage(HANDLE Window, ULONG Message, ULONG_PTR WParam, LONG_PTR LParam);
// The Win32 error ERROR_MESSAGE_SYNC_ONLY as a status.
#define USER_STATUS_MESSAGE_SYNC_ONLY ((NTSTATUS)(0xC0070000u | 1159u))
// Marks the calling thread's queue for WM_QUIT, which it returns once no posted message is left.
NTSYSCALLAPI NTSTATUS NtUserPostQuitMessage(ULONG ExitCode);
// The calling thread's next message: a sent one first, then posted ones in their order (those of Window
// alone when it is not NULL, and within FilterMin..FilterMax when either is not 0), then its quit message.
// NtUserGetMessage waits for one; NtUserPeekMessage answers USER_MESSAGE_NONE when there is none, and
// leaves a posted message queued unless Remove is TRUE. A sent message stays the thread's to answer with
// NtUserReplyMessage.
NTSYSCALLAPI NTSTATUS NtUserGetMessage(PUSER_MESSAGE Message, HANDLE Window, ULONG FilterMin, ULONG FilterMax);
NTSYSCALLAPI NTSTATUS NtUserPeekMessage(PUSER_MESSAGE Message, HANDLE Window, ULONG FilterMin, ULONG FilterMax,
                                        BOOLEAN Remove);
// Answers the sent message the calling thread received last and has not answered: STATUS_NOT_FOUND when
// there is none.
NTSYSCALLAPI NTSTATUS NtUserReplyMessage(LONG_PTR Result);
// The reason a window of the calling thread gives for holding the machine's shutdown (at most
// MAX_STR_BLOCKREASON characters are kept), and its removal: only the window's thread may change it.
#define USER_MAX_BLOCK_REASON 256
NTSYSCALLAPI NTSTATUS NtUserShutdownBlockReasonCreate(HANDLE Window, PUNICODE_STRING Reason);
NTSYSCALLAPI NTSTATUS NtUserShutdownBlockReasonDestroy(HANDLE Window);
