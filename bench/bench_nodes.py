"""Node classes of the Python node benchmark (bench/py_python_node.py). They import nothing, so
the start-up it measures is the runtime's and the runner's, not that of a node's own imports."""


class Echo:
    """Answers each input with itself."""

    def __init__(self, params):
        self.params = params

    def process(self, data):
        return data
