#!/usr/bin/python3
"""A third-party Modbus stack (Debian's pymodbus) as an RTU-over-TCP server.

Serves holding registers 0-9999 of one unit with RTU frames (address and
CRC) on a TCP socket, as a serial device server passes them on. Register r
holds (r * 11 + salt * 257 + 1) mod 65536. Listens on 127.0.0.1 only,
prints "listening on 127.0.0.1:PORT" once it does, and ends by itself after
--lifetime seconds.

usage: rtu_over_tcp_server.py --unit ID [--salt N] [--port PORT] [--lifetime S]
"""
import argparse
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusTcpServer

REGISTERS = 10000


def register_value(register, salt):
    return (register * 11 + salt * 257 + 1) % 65536


async def serve(args):
    values = [register_value(r, args.salt) for r in range(REGISTERS)]
    # zero_mode: register numbers as on the wire.
    unit = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, values), zero_mode=True)
    context = ModbusServerContext(slaves={args.unit: unit}, single=False)
    server = ModbusTcpServer(context, framer=ModbusRtuFramer,
                             address=("127.0.0.1", args.port), allow_reuse_address=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"listening on 127.0.0.1:{port}", flush=True)
    try:
        await asyncio.wait_for(task, timeout=args.lifetime)
    except asyncio.TimeoutError:
        pass
    await server.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unit", type=int, required=True)
    parser.add_argument("--salt", type=int, default=0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
