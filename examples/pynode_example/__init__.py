"""Node classes of examples/python_node.py (imported by the child processes)."""


class Upper:
    """Upper-cases text; with "repeat" = n, yields the result n times."""

    def __init__(self, params):
        self.repeat = int(params.get("repeat", 1))

    def process(self, data):
        for _ in range(self.repeat):
            yield data.upper()


class Gain:
    """Scales audio samples by params["gain"]."""

    def __init__(self, params):
        self.gain = float(params.get("gain", 0.5))

    def process(self, frame):
        for i, v in enumerate(frame.samples):
            frame.samples[i] = v * self.gain
        return frame
