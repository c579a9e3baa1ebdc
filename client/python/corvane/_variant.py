"""Automation values and their wire form.

Every automation type has a Python form that remembers the type, so a value
read from the server goes back exactly as it came:

    empty -> None               null -> NULL
    int8/uint8/int16/uint16/int32/uint32/int64/uint64
          -> ShortInt/Byte/Smallint/Word/Integer/LongWord/Int64/UInt64 (int)
    single -> Single (float)    double -> float      date -> Date (float, days since 1899-12-30)
    currency -> Currency (Decimal with four places)  string -> str
    boolean -> bool             error code -> ErrorCode (int)
    dispatch/unknown -> a proxy, or Nil(VT.DISPATCH / VT.UNKNOWN) for a nil reference
    byte array (one dimension, low bound 0) -> bytes
    other arrays -> VarArray (element type, bounds, values in storage order)

Plain Python values are sent as: int -> Integer (Int64 when it does not fit,
UInt64 above that), float -> double, bool -> boolean, str -> string,
bytes/bytearray -> byte array, list/tuple -> array of variants, None -> empty.
"""

import datetime
import decimal
import math
import struct


class VT:
    EMPTY = 0x0000
    NULL = 0x0001
    I2 = 0x0002
    I4 = 0x0003
    R4 = 0x0004
    R8 = 0x0005
    CY = 0x0006
    DATE = 0x0007
    BSTR = 0x0008
    DISPATCH = 0x0009
    ERROR = 0x000A
    BOOL = 0x000B
    VARIANT = 0x000C
    UNKNOWN = 0x000D
    I1 = 0x0010
    UI1 = 0x0011
    UI2 = 0x0012
    UI4 = 0x0013
    I8 = 0x0014
    UI8 = 0x0015
    ARRAY = 0x2000
    TYPEMASK = 0x0FFF


class _TypedInt(int):
    vt = VT.I4
    low, high = -(1 << 31), (1 << 31) - 1

    def __new__(cls, value=0):
        v = int.__new__(cls, value)
        if not cls.low <= v <= cls.high:
            raise OverflowError("%d does not fit %s" % (int(v), cls.__name__))
        return v

    def __repr__(self):
        return "%s(%d)" % (type(self).__name__, int(self))

    __str__ = int.__repr__


def _int_type(name, vt, bits, signed):
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    return type(name, (_TypedInt,), {"vt": vt, "low": low, "high": high, "__slots__": ()})


ShortInt = _int_type("ShortInt", VT.I1, 8, True)
Byte = _int_type("Byte", VT.UI1, 8, False)
Smallint = _int_type("Smallint", VT.I2, 16, True)
Word = _int_type("Word", VT.UI2, 16, False)
Integer = _int_type("Integer", VT.I4, 32, True)
LongWord = _int_type("LongWord", VT.UI4, 32, False)
Int64 = _int_type("Int64", VT.I8, 64, True)
UInt64 = _int_type("UInt64", VT.UI8, 64, False)
ErrorCode = _int_type("ErrorCode", VT.ERROR, 32, True)


class Single(float):
    """A 32-bit float; the value is the nearest single."""
    vt = VT.R4
    __slots__ = ()

    def __new__(cls, value=0.0):
        return float.__new__(cls, struct.unpack("<f", struct.pack("<f", value))[0])

    def __repr__(self):
        return "Single(%r)" % float(self)

    __str__ = float.__repr__


_DATE_ORIGIN = datetime.datetime(1899, 12, 30)


class Date(float):
    """Days since 1899-12-30, the fraction being the time of day. Before
    1899-12-30 the day counts down while the time of day still counts up:
    -1.25 is 1899-12-29 06:00, not 1899-12-28 18:00."""
    vt = VT.DATE
    __slots__ = ()

    @classmethod
    def from_datetime(cls, value):
        if not isinstance(value, datetime.datetime):
            value = datetime.datetime(value.year, value.month, value.day)
        days = (value.date() - _DATE_ORIGIN.date()).days
        t = value.time()
        fraction = (t.hour * 3600 + t.minute * 60 + t.second + t.microsecond / 1e6) / 86400.0
        return cls(days - fraction if days < 0 else days + fraction)

    def to_datetime(self):
        """The date and time, to the millisecond as the server keeps them; a
        time of day that rounds up to midnight is the next day."""
        value = float(self)
        day = math.trunc(value)
        ms = round(abs(value - day) * 86400000.0)
        if ms >= 86400000:
            ms -= 86400000
            day += 1
        return _DATE_ORIGIN + datetime.timedelta(days=day, milliseconds=ms)

    def __repr__(self):
        return "Date(%r)" % float(self)

    __str__ = float.__repr__


class Currency(decimal.Decimal):
    """A fixed-point amount with four decimals."""
    vt = VT.CY
    __slots__ = ()

    def __new__(cls, value=0):
        d = decimal.Decimal(value).quantize(decimal.Decimal("0.0001"), rounding=decimal.ROUND_HALF_EVEN)
        return decimal.Decimal.__new__(cls, d)

    @classmethod
    def from_scaled(cls, scaled):
        return cls(decimal.Decimal(scaled).scaleb(-4))

    def scaled(self):
        return int(self.scaleb(4))


class _NullType:
    vt = VT.NULL
    _instance = None

    def __new__(cls):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self):
        return "NULL"

    def __bool__(self):
        return False


NULL = _NullType()
Null = _NullType


class Nil:
    """A nil object reference (VT.DISPATCH or VT.UNKNOWN)."""
    __slots__ = ("vt",)

    def __init__(self, vt=VT.DISPATCH):
        self.vt = vt

    def __eq__(self, other):
        return isinstance(other, Nil) and other.vt == self.vt

    def __hash__(self):
        return hash(("Nil", self.vt))

    def __bool__(self):
        return False

    def __repr__(self):
        return "Nil(%d)" % self.vt


class ByRef:
    """An argument the member may write back: after the call, .value holds what it wrote."""
    __slots__ = ("value",)

    def __init__(self, value=None):
        self.value = value

    def __repr__(self):
        return "ByRef(%r)" % (self.value,)


class VarArray:
    """An automation array: element type, bounds [(low, high), ...] of each
    dimension, and the values in storage order (the first index varies fastest)."""

    def __init__(self, element_type, bounds, values=None):
        self.element_type = element_type
        self.bounds = [(int(lo), int(hi)) for lo, hi in bounds]
        count = 1
        for lo, hi in self.bounds:
            count *= max(0, hi - lo + 1)
        self.values = list(values) if values is not None else [_default(element_type)] * count
        if len(self.values) != count:
            raise ValueError("%d values for %d elements" % (len(self.values), count))

    def _position(self, index):
        if not isinstance(index, tuple):
            index = (index,)
        if len(index) != len(self.bounds):
            raise IndexError("%d indices for %d dimensions" % (len(index), len(self.bounds)))
        pos, stride = 0, 1
        for i, (lo, hi) in zip(index, self.bounds):
            if not lo <= i <= hi:
                raise IndexError("index %d outside %d..%d" % (i, lo, hi))
            pos += (i - lo) * stride
            stride *= hi - lo + 1
        return pos

    def __getitem__(self, index):
        return self.values[self._position(index)]

    def __setitem__(self, index, value):
        self.values[self._position(index)] = value

    def __len__(self):
        return len(self.values)

    def __iter__(self):
        return iter(self.values)

    def __eq__(self, other):
        return (isinstance(other, VarArray) and other.element_type == self.element_type
                and other.bounds == self.bounds and other.values == self.values)

    def __repr__(self):
        return "VarArray(%d, %r, %r)" % (self.element_type, self.bounds, self.values)


def _default(element_type):
    if element_type == VT.BSTR:
        return ""
    if element_type in (VT.VARIANT, VT.DISPATCH, VT.UNKNOWN):
        return None
    if element_type == VT.BOOL:
        return False
    return _SCALARS[element_type][1](0) if element_type in _SCALARS else 0


# Packed element formats: wire type -> (struct code, Python form).
_SCALARS = {
    VT.I1: ("b", ShortInt), VT.UI1: ("B", Byte), VT.I2: ("h", Smallint), VT.UI2: ("H", Word),
    VT.I4: ("i", Integer), VT.UI4: ("I", LongWord), VT.I8: ("q", Int64), VT.UI8: ("Q", UInt64),
    VT.R4: ("f", Single), VT.R8: ("d", float), VT.DATE: ("d", Date), VT.ERROR: ("i", ErrorCode),
    VT.CY: ("q", Currency.from_scaled), VT.BOOL: ("h", lambda v: v != 0),
}
_UNSIGNED = {VT.UI1, VT.UI2, VT.UI4, VT.UI8}


def _pack_element(element_type, value):
    if element_type == VT.CY:
        return Currency(value).scaled()
    if element_type == VT.BOOL:
        return -1 if value else 0
    if element_type in (VT.R4, VT.R8, VT.DATE):
        return float(value)
    return int(value)


def _type_of(value):
    """The automation type a Python value travels as."""
    if value is None:
        return VT.EMPTY
    vt = getattr(value, "vt", None)
    if vt is not None:
        return vt
    if isinstance(value, bool):
        return VT.BOOL
    if isinstance(value, int):
        if -(1 << 31) <= value < (1 << 31):
            return VT.I4
        return VT.I8 if -(1 << 63) <= value < (1 << 63) else VT.UI8
    if isinstance(value, float):
        return VT.R8
    if isinstance(value, str):
        return VT.BSTR
    if isinstance(value, decimal.Decimal):
        return VT.CY
    if isinstance(value, datetime.datetime):
        return VT.DATE
    if isinstance(value, (bytes, bytearray, memoryview)):
        return VT.ARRAY | VT.UI1
    if isinstance(value, VarArray):
        return VT.ARRAY | value.element_type
    if isinstance(value, (list, tuple)):
        return VT.ARRAY | VT.VARIANT
    raise TypeError("%s cannot be sent as an automation value" % type(value).__name__)


def to_wire(value, msg, object_handle):
    """Fills the wire Variant msg from value; object_handle(proxy) gives a proxy's handle."""
    if isinstance(value, ByRef):
        value = value.value
    vt = _type_of(value)
    msg.type = vt
    if vt & VT.ARRAY:
        element = vt & VT.TYPEMASK
        arr = msg.array
        if isinstance(value, (bytes, bytearray, memoryview)):
            b = arr.bounds.add()
            b.low, b.high = 0, len(value) - 1
            arr.data = bytes(value)
            return
        if not isinstance(value, VarArray):
            value = VarArray(VT.VARIANT, [(0, len(value) - 1)], value)
        for lo, hi in value.bounds:
            b = arr.bounds.add()
            b.low, b.high = lo, hi
        if element in _SCALARS:
            code = _SCALARS[element][0]
            arr.data = struct.pack("<%d%s" % (len(value.values), code),
                                   *[_pack_element(element, v) for v in value.values])
        else:
            for v in value.values:
                item = arr.elements.add()
                if element == VT.VARIANT:
                    to_wire(v, item, object_handle)
                else:
                    _scalar_to_wire(element, v, item, object_handle)
        return
    _scalar_to_wire(vt, value, msg, object_handle)


def _scalar_to_wire(vt, value, msg, object_handle):
    msg.type = vt
    if vt in (VT.EMPTY, VT.NULL):
        return
    if vt in (VT.DISPATCH, VT.UNKNOWN):
        msg.object = 0 if value is None or isinstance(value, Nil) else object_handle(value)
    elif vt == VT.BSTR:
        msg.string_value = value.encode("utf-8", "surrogateescape")
    elif vt == VT.R4:
        msg.single_value = float(value)
    elif vt in (VT.R8, VT.DATE):
        if isinstance(value, datetime.datetime):
            value = Date.from_datetime(value)
        msg.double_value = float(value)
    elif vt == VT.CY:
        msg.int_value = Currency(value).scaled()
    elif vt == VT.BOOL:
        msg.int_value = -1 if value else 0
    elif vt in _UNSIGNED:
        msg.uint_value = int(value)
    else:
        msg.int_value = int(value)


def from_wire(msg, make_object):
    """The Python form of a wire Variant; make_object(handle, vt) gives a proxy."""
    vt = msg.type
    if vt & VT.ARRAY:
        element = vt & VT.TYPEMASK
        arr = msg.array
        bounds = [(b.low, b.high) for b in arr.bounds]
        if element == VT.UI1 and len(bounds) == 1 and bounds[0][0] == 0:
            return bytes(arr.data)
        if element in _SCALARS:
            code, form = _SCALARS[element]
            count = len(arr.data) // struct.calcsize(code)
            values = [form(v) for v in struct.unpack("<%d%s" % (count, code), arr.data)]
        else:
            values = [from_wire(e, make_object) for e in arr.elements]
        return VarArray(element, bounds, values)
    kind = msg.WhichOneof("value")
    if vt == VT.EMPTY:
        return None
    if vt == VT.NULL:
        return NULL
    if vt in (VT.DISPATCH, VT.UNKNOWN):
        return make_object(msg.object, vt) if msg.object else Nil(vt)
    if vt == VT.BSTR:
        return msg.string_value.decode("utf-8", "surrogateescape")
    if vt == VT.R4:
        return Single(msg.single_value)
    if vt == VT.R8:
        return msg.double_value
    if vt == VT.DATE:
        return Date(msg.double_value)
    if vt == VT.CY:
        return Currency.from_scaled(msg.int_value)
    if vt == VT.BOOL:
        return msg.int_value != 0
    if vt in _SCALARS:
        raw = msg.uint_value if kind == "uint_value" or vt in _UNSIGNED else msg.int_value
        return _SCALARS[vt][1](raw)
    raise ValueError("unknown variant type 0x%04x" % vt)
