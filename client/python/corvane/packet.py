"""Data packets: the MessagePack form in which records travel between a
provider and a client (docs/data-packet.md), and a small client dataset that
loads a packet, lets a program edit, insert and delete rows, and produces the
delta to send back.

Values are Python values: int, float, bool, str, bytes, None for null and
NOT_CHANGED for a value that was not changed (unassigned). A BCD field's value
is a decimal.Decimal (exact). Text that the database holds in a form other
than UTF-8 arrives as bytes and goes back as bytes.
"""

from __future__ import annotations

import dataclasses
import datetime
import decimal
from typing import Any, Dict, Iterator, List, Optional

import msgpack

VERSION = 1
MAGIC_KEY = "corvane.packet"
NOT_CHANGED_EXT_TYPE = 1

# Packet kinds.
DATA = 0
DELTA = 1

# Update statuses.
UNMODIFIED = 0
MODIFIED = 1
INSERTED = 2
DELETED = 3
_STATUS_NAMES = {UNMODIFIED: "unmodified", MODIFIED: "modified", INSERTED: "inserted", DELETED: "deleted"}

# Field attributes (bits) and blob kinds (bits 4 to 7).
REQUIRED = 1
READ_ONLY = 2
HIDDEN = 4
BLOB_KIND_SHIFT = 4

# Provider flags (bits).
IN_UPDATE = 1
IN_WHERE = 2
IN_KEY = 4

# Field type ordinals.
FIELD_TYPES = (
    "Unknown String Smallint Integer Word Boolean Float Currency BCD Date Time DateTime Bytes "
    "VarBytes AutoInc Blob Memo Graphic FmtMemo ParadoxOle DBaseOle TypedBinary Cursor FixedChar "
    "WideString Largeint ADT Array Reference DataSet"
).split()
FT = {name: number for number, name in enumerate(FIELD_TYPES)}


class PacketError(ValueError):
    """A packet that cannot be read."""

    def __init__(self, detail: str):
        super().__init__("Invalid data packet: " + detail)


class _NotChanged:
    """The blank state "not changed": a value that was never assigned."""

    _instance = None

    def __new__(cls):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "NOT_CHANGED"

    def __bool__(self) -> bool:
        return False

    def __reduce__(self):
        return (_NotChanged, ())


NOT_CHANGED = _NotChanged()


@dataclasses.dataclass
class Field:
    name: str
    type: int
    size: int = 0
    attributes: int = 0
    provider_flags: int = 0
    precision: int = 0  # BCD: digits in all (size is the scale)

    @property
    def required(self) -> bool:
        return bool(self.attributes & REQUIRED)

    @property
    def read_only(self) -> bool:
        return bool(self.attributes & READ_ONLY)

    @property
    def hidden(self) -> bool:
        return bool(self.attributes & HIDDEN)

    @property
    def blob_kind(self) -> int:
        return (self.attributes >> BLOB_KIND_SHIFT) & 0x0F

    @property
    def type_name(self) -> str:
        return FIELD_TYPES[self.type]


@dataclasses.dataclass
class Row:
    status: int
    recno: int
    values: List[Any]

    @property
    def status_name(self) -> str:
        return _STATUS_NAMES[self.status]


@dataclasses.dataclass
class Packet:
    kind: int = DATA
    fields: List[Field] = dataclasses.field(default_factory=list)
    rows: List[Row] = dataclasses.field(default_factory=list)
    more: bool = False
    metadata: bool = False
    version: int = VERSION

    def field_names(self) -> List[str]:
        return [f.name for f in self.fields]

    def dicts(self) -> List[Dict[str, Any]]:
        """Every row as a dict of field name to value."""
        names = self.field_names()
        return [dict(zip(names, r.values)) for r in self.rows]


def _ext_hook(code: int, data: bytes):
    if code == NOT_CHANGED_EXT_TYPE and not data:
        return NOT_CHANGED
    return msgpack.ExtType(code, data)


def _is_int(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


_FLOAT_TYPES = (FT["Float"], FT["Currency"])
_DATE_TYPES = (FT["Date"], FT["Time"], FT["DateTime"])


def _check_value(v: Any, row: int, field: int, ftype: int) -> Any:
    if v is None or v is NOT_CHANGED or isinstance(v, (bool, int, float, str, bytes)):
        if _is_int(v) and not (-(2**63) <= v < 2**63):
            raise PacketError(f"row {row}, field {field} holds an unsupported value")
        if isinstance(v, str):
            try:
                v.encode("utf-8")
            except UnicodeEncodeError:
                # Decoded with surrogateescape: the str's bytes are not UTF-8.
                raise PacketError(f"row {row}, field {field} holds text that is not valid UTF-8") from None
        if ftype == FT["BCD"] and v is not None and v is not NOT_CHANGED and not isinstance(v, (bool, bytes)):
            try:
                return decimal.Decimal(repr(v) if isinstance(v, float) else v)
            except decimal.InvalidOperation:
                return v  # text that the column holds but no number: kept as it is
        return v
    raise PacketError(f"row {row}, field {field} holds an unsupported value")


def decode(data: bytes) -> Packet:
    """Reads a packet; raises PacketError for anything that is not one."""
    try:
        # surrogateescape: a str that is not UTF-8 is reported with its row
        # and field below rather than as a broken packet.
        obj = msgpack.unpackb(bytes(data), raw=False, use_list=True, strict_map_key=False,
                              ext_hook=_ext_hook, unicode_errors="surrogateescape")
    except PacketError:
        raise
    except msgpack.ExtraData as e:
        raise PacketError(f"{len(e.extra)} bytes follow the end of the packet") from None
    except (ValueError, msgpack.UnpackException) as e:
        raise PacketError(f"the data ends or breaks before the value is complete ({e})") from None
    if not isinstance(obj, dict) or not obj or next(iter(obj)) != MAGIC_KEY:
        raise PacketError("the data is not a data packet")
    version = obj[MAGIC_KEY]
    if not _is_int(version) or version < 1:
        raise PacketError("the format version expected")
    if version > VERSION:
        raise PacketError(f"version {version} is not supported (newest known: {VERSION})")
    for key in ("kind", "fields", "rows"):
        if key not in obj:
            raise PacketError(f"the entry '{key}' is missing")
    p = Packet(version=version)
    kind = obj["kind"]
    if kind not in (DATA, DELTA) or isinstance(kind, bool):
        raise PacketError(f"the packet kind {kind} is unknown")
    p.kind = kind
    props = obj.get("props", {})
    if not isinstance(props, dict):
        raise PacketError("the property map expected")
    for name, attr in (("more", "more"), ("metadata", "metadata")):
        if name in props:
            if not isinstance(props[name], bool):
                raise PacketError("a Boolean expected")
            setattr(p, attr, props[name])
    fields = obj["fields"]
    if not isinstance(fields, list):
        raise PacketError("the field list expected")
    for i, d in enumerate(fields, 1):
        if not isinstance(d, list) or len(d) < 5 or not isinstance(d[0], str) or not all(_is_int(x) for x in d[1:5]):
            raise PacketError("a field descriptor of five entries expected")
        if not 0 < d[1] < len(FIELD_TYPES):
            raise PacketError(f"field {i} has the unknown type {d[1]}")
        try:
            d[0].encode("utf-8")
        except UnicodeEncodeError:
            raise PacketError(f"the name of field {i} is not valid UTF-8") from None
        # The precision of a BCD field; an entry of another kind there is an
        # extension that this reader skips.
        precision = d[5] if len(d) > 5 and d[1] == FT["BCD"] and _is_int(d[5]) else 0
        p.fields.append(Field(d[0], d[1], d[2], d[3], d[4], precision))
    rows = obj["rows"]
    if not isinstance(rows, list):
        raise PacketError("the row list expected")
    width = len(p.fields)
    for n, r in enumerate(rows, 1):
        if not isinstance(r, list):
            raise PacketError("a row expected")
        if len(r) != width + 2:
            raise PacketError(f"row {n} has {len(r) - 2} values for {width} fields")
        status, recno = r[0], r[1]
        if not _is_int(status) or not UNMODIFIED <= status <= DELETED:
            raise PacketError(f"row {n} has the unknown update status {status}")
        if not _is_int(recno) or not -(2**31) <= recno < 2**31:
            raise PacketError("a record number expected")
        p.rows.append(Row(status, recno, [_check_value(v, n, i, f.type)
                                          for i, (v, f) in enumerate(zip(r[2:], p.fields), 1)]))
    return p


def _decimal_text(v: Any) -> str:
    d = decimal.Decimal(repr(v)) if isinstance(v, float) else decimal.Decimal(v)
    if d.is_nan():
        return "NaN"
    if d.is_infinite():
        return "Infinity" if d > 0 else "-Infinity"
    return format(d, "f")


def _date_text(v: Any) -> str:
    """A date, time or datetime as its packet text: "yyyy-mm-dd",
    "hh:nn:ss[.fff[fff]]", "yyyy-mm-dd hh:nn:ss[.fff[fff]][+hh:mm]"."""
    if not isinstance(v, (datetime.datetime, datetime.time)):
        return v.isoformat()
    us = v.microsecond
    spec = "seconds" if us == 0 else "milliseconds" if us % 1000 == 0 else "microseconds"
    return v.isoformat(sep=" ", timespec=spec) if isinstance(v, datetime.datetime) else v.isoformat(timespec=spec)


def _wire_value(v: Any, field: Field) -> Any:
    """A value in the encoding of its field's type (docs/data-packet.md)."""
    if v is NOT_CHANGED:
        return msgpack.ExtType(NOT_CHANGED_EXT_TYPE, b"")
    if v is None:
        return None
    if field.type == FT["Boolean"] and not isinstance(v, bool):
        return bool(v)
    if field.type in _FLOAT_TYPES and isinstance(v, (int, decimal.Decimal)) and not isinstance(v, bool):
        return float(v)  # always float 64, also for a whole number
    if field.type == FT["BCD"] and isinstance(v, (int, float, decimal.Decimal)) and not isinstance(v, bool):
        return _decimal_text(v)  # exact decimal text
    if field.type in _DATE_TYPES and isinstance(v, (datetime.date, datetime.time)):
        return _date_text(v)
    if isinstance(v, str):
        try:
            v.encode("utf-8")
        except UnicodeEncodeError:
            return v.encode("utf-8", "surrogateescape")  # not UTF-8: its bytes, as bin
    if isinstance(v, (bytearray, memoryview)):
        return bytes(v)
    return v


def encode(p: Packet) -> bytes:
    """The packet's bytes, as the C++ library writes them."""
    body = {
        MAGIC_KEY: VERSION,
        "kind": p.kind,
        "props": {"more": bool(p.more), "metadata": bool(p.metadata)},
        "fields": [[f.name, f.type, f.size, f.attributes, f.provider_flags]
                   + ([f.precision] if f.type == FT["BCD"] else []) for f in p.fields],
        "rows": [[r.status, r.recno] + [_wire_value(v, f) for v, f in zip(r.values, p.fields)] for r in p.rows],
    }
    for r in p.rows:
        if len(r.values) != len(p.fields):
            raise PacketError(f"a row has {len(r.values)} values for {len(p.fields)} fields")
    return msgpack.packb(body, use_bin_type=True)


class _Record:
    __slots__ = ("values", "status", "recno", "original", "assigned")

    def __init__(self, values: List[Any], status: int, recno: int):
        self.values = values
        self.status = status
        self.recno = recno
        self.original: Optional[List[Any]] = None  # values when loaded, once changed
        self.assigned: Optional[List[bool]] = None  # of an inserted record: fields given a value


class ClientDataSet:
    """Records of a data packet with a change log.

    Iterating gives the current records as dicts (deleted ones left out);
    `edit`, `insert` and `delete` change them; `delta()` is the delta packet of
    every change since the load, ready for `IProvider.ApplyUpdates`.
    """

    def __init__(self, data: Optional[bytes] = None):
        self.fields: List[Field] = []
        self._records: List[_Record] = []
        # Changed records (modified, inserted, deleted) in the order they
        # were first changed: the order of the delta's rows.
        self._changed: List[_Record] = []
        self._next_recno = 1
        self.more = False
        if data is not None:
            self.load(data)

    def load(self, data: Optional[bytes]) -> None:
        """Loads a packet; None closes the dataset empty."""
        self.__init__()
        if data is None:
            return
        p = decode(data)
        self.fields = p.fields
        self.more = p.more
        for r in p.rows:
            self._records.append(_Record(list(r.values), r.status, r.recno))
        self._next_recno = max([r.recno for r in p.rows] + [len(p.rows)]) + 1

    def field_names(self) -> List[str]:
        return [f.name for f in self.fields]

    def _index(self, name: str) -> int:
        for i, f in enumerate(self.fields):
            if f.name.lower() == name.lower():
                return i
        raise KeyError(f"Field '{name}' not found")

    def __len__(self) -> int:
        return len(self._records)

    def __iter__(self) -> Iterator[Dict[str, Any]]:
        names = self.field_names()
        for rec in self._records:
            yield dict(zip(names, rec.values))

    def __getitem__(self, index: int) -> Dict[str, Any]:
        return dict(zip(self.field_names(), self._records[index].values))

    def update_status(self, index: int) -> int:
        return self._records[index].status

    def edit(self, index: int, **changes: Any) -> None:
        """Sets fields of the record at index."""
        rec = self._records[index]
        slots = [(self._index(n), v) for n, v in changes.items()]
        if rec.status == UNMODIFIED and rec.original is None:
            rec.original = list(rec.values)
            rec.status = MODIFIED
            self._changed.append(rec)
        for i, v in slots:
            rec.values[i] = v
            if rec.assigned is not None:
                rec.assigned[i] = True

    def insert(self, index: Optional[int] = None, **values: Any) -> int:
        """Inserts a record (at the end when index is None); returns its position.
        Fields not given read as null here; the delta leaves them unassigned
        (NOT_CHANGED), so that the table's defaults and serial keys apply."""
        row: List[Any] = [None] * len(self.fields)
        assigned = [False] * len(self.fields)
        for n, v in values.items():
            row[self._index(n)] = v
            assigned[self._index(n)] = True
        rec = _Record(row, INSERTED, self._next_recno)
        rec.assigned = assigned
        self._next_recno += 1
        pos = len(self._records) if index is None else index
        self._records.insert(pos, rec)
        self._changed.append(rec)
        return pos

    def delete(self, index: int) -> None:
        rec = self._records.pop(index)
        if rec.status == INSERTED:
            self._changed.remove(rec)
            return
        if rec.original is not None:
            # A modified record keeps its place in the change order.
            rec.values = rec.original
        else:
            self._changed.append(rec)
        rec.status = DELETED

    def change_count(self) -> int:
        return len(self._changed)

    def delta(self) -> bytes:
        """The delta packet of every change since the load, its rows in the
        order the records were first changed (docs/data-packet.md): a record
        deleted before another is inserted with its key goes first."""
        rows: List[Row] = []
        for rec in self._changed:
            if rec.status == MODIFIED:
                rows.append(Row(UNMODIFIED, rec.recno, list(rec.original)))
                rows.append(Row(MODIFIED, rec.recno,
                                [v if v != o or type(v) is not type(o) else NOT_CHANGED
                                 for v, o in zip(rec.values, rec.original)]))
            elif rec.status == INSERTED:
                rows.append(Row(INSERTED, rec.recno,
                                [v if a else NOT_CHANGED for v, a in zip(rec.values, rec.assigned)]))
            else:
                rows.append(Row(DELETED, rec.recno, list(rec.values)))
        return encode(Packet(kind=DELTA, fields=self.fields, rows=rows))

    def merge_change_log(self) -> None:
        """Takes every change as the loaded state."""
        for rec in self._changed:
            rec.status = UNMODIFIED
            rec.original = None
            rec.assigned = None
        self._changed.clear()

    def apply_updates(self, provider: Any, max_errors: int = -1):
        """Sends the delta through a provider (an IProvider proxy) and returns
        (error count, error rows as dicts). When no row failed, the change log
        is merged; otherwise it stays, so that the changes can be corrected
        and sent again."""
        from ._variant import ByRef

        if self.change_count() == 0:
            return 0, []
        error_count = ByRef(0)
        result = provider.ApplyUpdates(self.delta(), max_errors, error_count)
        errors = read_errors(bytes(result)) if isinstance(result, (bytes, bytearray, memoryview)) else []
        count = int(error_count.value or 0)
        if count == 0 and not errors:
            self.merge_change_log()
        return count, errors

    def data(self) -> bytes:
        """The current records as a data packet."""
        rows = [Row(r.status, r.recno, list(r.values)) for r in self._records]
        return encode(Packet(kind=DATA, fields=self.fields, rows=rows, more=self.more))


def read_errors(data: Optional[bytes]) -> List[Dict[str, Any]]:
    """The rows of an error packet (the result of ApplyUpdates) as dicts:
    ERROR_RECORDNO, ERROR_RESPONSE, ERROR_MESSAGE, ERROR_CONTEXT,
    ERROR_CATEGORY, ERROR_CODE and the delta's fields. None gives no rows."""
    if data is None:
        return []
    return decode(data).dicts()
