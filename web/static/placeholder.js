// This placeholder page holds no workspace changes, so nothing is ever left
// to save: the window may close, reload or stop whenever it is asked to.
window.VexloPersistence = { prepareClose: () => true };
