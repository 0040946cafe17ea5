// A remote I/O device for the Modbus tests, played by npm's modbus-serial ServerTCP (another
// implementation than the host's libmodbus) on 127.0.0.1:PORT, answering unit 1 only (most
// devices' default unit id; requests for another unit get no answer).
//
// Usage: NODE_PATH=DIR/node_modules node io_device.cjs PORT [DISCRETE_INPUT_0 [DISCRETE_INPUT_1]]
// Ten coils, ten discrete inputs (the first two set from the arguments), ten holding and input
// registers. Prints "device listening on 127.0.0.1:PORT" once it listens, and "coil ADDR VALUE"
// for every coil written, in order, one line each. Runs until killed.
"use strict";
const ModbusRTU = require("modbus-serial");

const port = Number(process.argv[2]);
const coils = new Array(10).fill(false);
const discrete = new Array(10).fill(false);
discrete[0] = process.argv[3] === "1";
discrete[1] = process.argv[4] === "1";
const holding = new Array(10).fill(0);

const vector = {
  getCoil: (addr) => coils[addr],
  getDiscreteInput: (addr) => discrete[addr],
  getHoldingRegister: (addr) => holding[addr],
  getInputRegister: () => 0,
  setCoil: (addr, value) => {
    coils[addr] = value;
    process.stdout.write(`coil ${addr} ${value ? 1 : 0}\n`);
  },
  setRegister: (addr, value) => {
    holding[addr] = value;
  },
};

const server = new ModbusRTU.ServerTCP(vector, { host: "127.0.0.1", port, unitID: 1 });
server.on("initialized", () => process.stdout.write(`device listening on 127.0.0.1:${port}\n`));
server.on("socketError", (err) => process.stderr.write(`socket error: ${err}\n`));
