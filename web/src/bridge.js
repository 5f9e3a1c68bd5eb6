// The one road to the program: the bridge object that the window places in the page.

/// True when the page runs inside the client window (the bridge exists).
export function in_client() {
  return typeof window !== 'undefined' && window.HostBridge != null;
}

/// A promise of the command's reply; it rejects with the command's error value.
export function invoke_command(command, args = {}, options) {
  return window.HostBridge.invoke(command, args, options);
}
