#ifndef VEXLO_UPDATER_H
#define VEXLO_UPDATER_H
/* The native updater's exported interface. Every function runs on the process's
   initial thread (the one running GLib's default main context); from any other
   thread they do nothing and return 0, except vexlo_updater_pending_install.
   Results are 1 or 0. JSON reports are copied only when they fit together with
   their terminating NUL. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds passed to the host callback, always on the main thread. */
#define VEXLO_UPDATER_INSTALL_REQUESTED 1
#define VEXLO_UPDATER_INSTALL_ABORTED 2

typedef void (*vexlo_updater_callback)(int kind);

int vexlo_updater_start(vexlo_updater_callback callback, const char* channel, char* error, size_t error_size);
int vexlo_updater_check(void);
int vexlo_updater_pending_install(void);
void vexlo_updater_continue_install(void);
int vexlo_updater_copy_progress(char* buffer, size_t size);
int vexlo_updater_copy_status(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
