"""Pure-Python parts of larkspindle that run outside the extension module."""
