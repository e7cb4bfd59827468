"""Python node processes: the shared-memory channels, the wire frames and the runner."""
