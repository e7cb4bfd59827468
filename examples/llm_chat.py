"""A chat session with OpenAIChatNode against a local OpenAI-compatible server.

    python examples/llm_chat.py                      # starts the loopback test provider itself
    python examples/llm_chat.py --base-url http://127.0.0.1:8080/v1 --model my-model

Each line typed (or each --say argument) is one user turn; the reply streams back piece by piece
and ends with the "<|text_end|>" marker. History is kept per session by the node. Without
--base-url the script starts tests/llm_server.py on a free loopback port, which echoes the user's
text back as a streamed reply. The key comes from the manifest's params or OPENAI_API_KEY.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import sys

# Keep the console for the conversation; LARKSPINDLE_LOG=info shows the runtime's log lines.
os.environ.setdefault("LARKSPINDLE_LOG", "warn")

import larkspindle.runtime as rt

HERE = pathlib.Path(__file__).resolve().parent
END = "<|text_end|>"


async def chat(manifest: str, lines) -> None:
    session = await rt.create_streaming_session(manifest)
    try:
        for line in lines:
            if not line.strip():
                # The node runs no turn for blank text: no reply, not even the end marker.
                print("(blank input: nothing sent)")
                continue
            await session.send_input(line)
            print(f"> {line}\n< ", end="", flush=True)
            while True:
                _, value = await asyncio.wait_for(session.recv_output(), 120)
                if value == END:
                    print()
                    break
                if isinstance(value, str) and not value.startswith("\x00"):  # the spoken channel
                    print(value, end="", flush=True)
    finally:
        await session.close()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--base-url", help="an OpenAI-compatible API base URL (default: start the "
                                       "loopback test provider)")
    ap.add_argument("--model", help="model name to request")
    ap.add_argument("--say", action="append", help="a user turn (repeatable); default: stdin")
    args = ap.parse_args()

    manifest = json.loads((HERE / "llm_chat.json").read_text())
    params = manifest["nodes"][0]["params"]
    server = None
    if args.base_url:
        params["base_url"] = args.base_url
    else:
        sys.path.insert(0, str(HERE.parent / "tests"))
        from llm_server import LlmServer
        server = LlmServer()
        params["base_url"] = server.base_url
    if args.model:
        params["model"] = args.model
    lines = args.say or (ln.strip() for ln in sys.stdin if ln.strip())
    try:
        asyncio.run(chat(json.dumps(manifest), lines))
    finally:
        if server is not None:
            server.close()


if __name__ == "__main__":
    main()
