"""A SCADA's side of the Modbus tests, played by pymodbus (another team's implementation).

Usage: /usr/bin/python3 scada_client.py PORT COMMAND [COMMAND...]; each command is one argument
of words and prints one line (the test reads them in order):
  read TABLE ADDR COUNT       -> "ok V V ..." or "exception CODE"   (TABLE: coil discrete holding input)
  write_coil ADDR 0|1         -> "ok" or "exception CODE"
  write_coils ADDR B,B,..     -> "ok" or "exception CODE"  (function 15; B: 0 or 1)
  write_register ADDR V       -> "ok" or "exception CODE"
  write_registers ADDR V,V,.. -> "ok" or "exception CODE"
  wait TABLE ADDR VALUE SECS  -> "ok" once the entry shows VALUE, "timeout last V" after SECS
  concurrent CLIENTS ROUNDS   -> "ok N" when CLIENTS clients, each on its own connection and
                                 thread, made ROUNDS rounds of reads that all answered in full
Talks to 127.0.0.1 only. Every loop is bounded by a count or a deadline.
"""
import sys
import threading
import time

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse


def client(port):
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
    if not c.connect():
        raise SystemExit("cannot connect to 127.0.0.1:%d" % port)
    return c


def read(c, table, address, count):
    fn = {"coil": c.read_coils, "discrete": c.read_discrete_inputs,
          "holding": c.read_holding_registers, "input": c.read_input_registers}[table]
    r = fn(address, count, slave=1)
    if isinstance(r, ExceptionResponse):
        return "exception %d" % r.exception_code, None
    if r.isError():
        return "error %s" % r, None
    values = [int(b) for b in r.bits[:count]] if table in ("coil", "discrete") else list(r.registers)
    return "ok " + " ".join(str(v) for v in values), values


def answer(r):
    if isinstance(r, ExceptionResponse):
        return "exception %d" % r.exception_code
    return "error %s" % r if r.isError() else "ok"


def concurrent(port, clients, rounds):
    failures = []
    done = [0] * clients

    def worker(k):
        try:
            c = client(port)
            for _ in range(rounds):
                for table, count in (("coil", 6), ("discrete", 4), ("input", 5)):
                    text, values = read(c, table, 0, count)
                    if values is None or len(values) != count:
                        failures.append("client %d: %s" % (k, text))
                        return
                done[k] += 1
            c.close()
        except Exception as e:  # reported, never hidden
            failures.append("client %d: %r" % (k, e))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    if failures or any(t.is_alive() for t in threads):
        return "failed " + "; ".join(failures[:4])
    return "ok %d" % sum(done)


def main():
    port = int(sys.argv[1])
    c = client(port)
    for command in sys.argv[2:]:
        w = command.split()
        if w[0] == "read":
            print(read(c, w[1], int(w[2]), int(w[3]))[0])
        elif w[0] == "write_coil":
            print(answer(c.write_coil(int(w[1]), w[2] == "1", slave=1)))
        elif w[0] == "write_coils":
            print(answer(c.write_coils(int(w[1]), [b == "1" for b in w[2].split(",")], slave=1)))
        elif w[0] == "write_register":
            print(answer(c.write_register(int(w[1]), int(w[2]), slave=1)))
        elif w[0] == "write_registers":
            print(answer(c.write_registers(int(w[1]), [int(v) for v in w[2].split(",")], slave=1)))
        elif w[0] == "wait":
            deadline = time.monotonic() + float(w[4])
            last = None
            while True:
                _, values = read(c, w[1], int(w[2]), 1)
                last = values[0] if values else None
                if last == int(w[3]):
                    print("ok")
                    break
                if time.monotonic() > deadline:
                    print("timeout last %s" % last)
                    break
                time.sleep(0.02)
        elif w[0] == "concurrent":
            print(concurrent(port, int(w[1]), int(w[2])))
        else:
            raise SystemExit("unknown command " + command)
        sys.stdout.flush()
    c.close()


if __name__ == "__main__":
    main()
