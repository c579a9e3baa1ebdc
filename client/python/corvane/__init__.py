"""Corvane client for Python.

    import corvane
    with corvane.connect("127.0.0.1", 8211) as conn:
        with conn.create_object("Corvane.Corvane") as server:
            server.Login("CLERK", "secret")

Objects are dynamic proxies: any attribute is a member called by name
(``obj.Member(args)``), ``obj.Name = value`` sets a property. Values keep their
automation type across the wire: results come back as typed values
(``Smallint``, ``Currency``, ``VarArray`` ...) that behave like Python numbers,
strings and sequences, and go back to the server unchanged. A failed call
raises ``ComError`` with the server's result code and description.
"""

from ._variant import (
    Byte, ByRef, Currency, Date, ErrorCode, Int64, Integer, LongWord, Nil, Null, NULL, ShortInt,
    Single, Smallint, UInt64, VarArray, Word, VT,
)
from ._connection import (
    ComError, Connection, ConnectError, Dispatch, connect, RPC_E_DISCONNECTED, DEFAULT_PORT,
    DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT,
)

__all__ = [
    "Byte", "ByRef", "Currency", "Date", "ErrorCode", "Int64", "Integer", "LongWord", "Nil", "Null",
    "NULL", "ShortInt", "Single", "Smallint", "UInt64", "VarArray", "Word", "VT",
    "ComError", "Connection", "ConnectError", "Dispatch", "connect", "RPC_E_DISCONNECTED",
    "DEFAULT_PORT", "DISPATCH_METHOD", "DISPATCH_PROPERTYGET", "DISPATCH_PROPERTYPUT",
]
