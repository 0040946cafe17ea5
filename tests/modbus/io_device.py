"""A remote I/O device for the Modbus tests, played by a pymodbus server (another team's
implementation) on 127.0.0.1:PORT.

Usage: /usr/bin/python3 io_device.py PORT [DISCRETE_INPUT_0]
Ten coils, ten discrete inputs (the first one set from the argument), ten holding registers.
Every write to a coil prints "coil ADDR VALUE" on its own line, flushed, in the order the
writes came. Runs until killed.
"""
import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer


class LoggedCoils(ModbusSequentialDataBlock):
    def setValues(self, address, values):
        super().setValues(address, values)
        if not isinstance(values, list):
            values = [values]
        for i, v in enumerate(values):
            print("coil %d %d" % (address + i, 1 if v else 0), flush=True)


async def serve(port, button):
    store = ModbusSlaveContext(di=ModbusSequentialDataBlock(0, [button] + [0] * 9),
                               co=LoggedCoils(0, [0] * 10),
                               hr=ModbusSequentialDataBlock(0, [0] * 10),
                               ir=ModbusSequentialDataBlock(0, [0] * 10),
                               zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True), address=("127.0.0.1", port),
                             allow_reuse_address=True)
    print("device listening on 127.0.0.1:%d" % port, flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(serve(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 0))
