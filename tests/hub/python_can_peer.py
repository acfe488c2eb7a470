"""A python-can participant of the virtual CAN bus, driven line by line over standard input.

Joins the hub with python-can's own `socketcand` interface, so the hub is tested against an
implementation that is not ours. Usage: python_can_peer.py PORT BUS

Commands (one per line) and answers (one line each):
  send ID EXT DATA   ID hex, EXT 0 or 1, DATA hex pairs or '-' for none  -> sent
  recv SECONDS       the next frame: 'frame ID DATA' (DATA '-' when empty), or 'timeout'
  warnings           how many warnings python-can logged (a line it could not parse, ...)
  quit               -> bye
The first line written is 'ready' once the bus is open.
"""

import logging
import sys

import can


class WarningCounter(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.WARNING)
        self.count = 0

    def emit(self, record):
        self.count += 1
        print(f"python-can: {record.getMessage()}", file=sys.stderr)


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    port, channel = int(sys.argv[1]), sys.argv[2]
    counter = WarningCounter()
    logging.getLogger("can").addHandler(counter)
    bus = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel=channel)
    answer("ready")
    try:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "send":
                data = b"" if words[3] == "-" else bytes.fromhex(words[3])
                bus.send(can.Message(arbitration_id=int(words[1], 16), is_extended_id=words[2] == "1", data=data))
                answer("sent")
            elif words[0] == "recv":
                message = bus.recv(float(words[1]))
                if message is None:
                    answer("timeout")
                else:
                    data = bytes(message.data).hex().upper() or "-"
                    answer(f"frame {message.arbitration_id:X} {data}")
            elif words[0] == "warnings":
                answer(str(counter.count))
            elif words[0] == "quit":
                answer("bye")
                break
            else:
                answer("unknown")
    finally:
        bus.shutdown()


if __name__ == "__main__":
    main()
