"""Python node classes the tests run in real child processes."""
