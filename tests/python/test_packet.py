"""Tests of the Python packet codec and client dataset, and of the packets
it exchanges with the C++ library (through the packet_interop helper of the
build named by CORVANE_BUILD_DIR). The package is the build's
(PYTHONPATH=<build>/client/python)."""

import datetime
import decimal
import json
import math
import os
import sqlite3
import struct
import subprocess
import tempfile
import unittest

from corvane import packet
from corvane.packet import NOT_CHANGED, FT

BUILD = os.environ.get("CORVANE_BUILD_DIR", "build")
# The value cases that the C++ codec's test reads too.
VALUE_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "packet", "value_cases.json")
INTEROP = os.path.join(BUILD, "tests", "platform", "packet", "packet_interop")

# The example of docs/data-packet.md.
EXAMPLE = bytes.fromhex(
    "85ae636f7276616e652e7061636b657401a46b696e6401a570726f707382a46d6f7265c2a86d65746164617461c2"
    "a66669656c64739295a249440300010795a44e414d4501140003a4726f77739394000101a3416e6e940101c70001"
    "a4416e6e6194020307c0")


def sample_packet():
    """What tests/platform/packet/interop_sample.h writes, built in Python."""
    fields = [packet.Field("ID", FT["Integer"], 0, packet.REQUIRED, 7),
              packet.Field("NAME", FT["String"], 30, 0, 3),
              packet.Field("ACTIVE", FT["Boolean"], 0, 0, 1),
              packet.Field("PRICE", FT["Currency"], 0, packet.READ_ONLY, 0),
              packet.Field("BORN", FT["Date"], 0, packet.HIDDEN, 1),
              packet.Field("PHOTO", FT["Graphic"], 0, 3 << packet.BLOB_KIND_SHIFT, 0),
              packet.Field("BIG", FT["Largeint"], 0, 0, 1),
              packet.Field("AMOUNT", FT["BCD"], 2, 0, 1, 20)]
    r1 = [1, "Zoë", True, 9.75, "1990-04-01", b"\x89PNG\x00", -(1 << 40), decimal.Decimal("12345678901234567.89")]
    return packet.Packet(kind=packet.DELTA, fields=fields, more=True, rows=[
        packet.Row(packet.UNMODIFIED, 4, list(r1)),
        packet.Row(packet.MODIFIED, 4, [NOT_CHANGED, "Zoe", False, NOT_CHANGED, NOT_CHANGED, None, NOT_CHANGED,
                                        decimal.Decimal("-0.10")]),
        packet.Row(packet.DELETED, 9, [2, None, None, None, None, None, 2**63 - 1, None]),
        packet.Row(packet.INSERTED, 12, list(r1))])


def run_interop(*args):
    return subprocess.run([INTEROP, *args], check=True, capture_output=True, text=True).stdout


def json_value(v):
    if v is NOT_CHANGED:
        return {"not_changed": True}
    if isinstance(v, bytes):
        return {"bin": v.hex()}
    if isinstance(v, decimal.Decimal):
        return str(v)  # BCD travels as its exact text
    return v


def case_value(v, type_name):
    """The Python value of a value of value_cases.json."""
    if v is None:
        return None
    (form, x), = v.items()
    if form == "not_changed":
        return NOT_CHANGED
    if form == "float":
        return float(x)
    if form == "text_hex":
        return bytes.fromhex(x).decode("utf-8", "surrogateescape")
    if form == "bytes":
        return bytes.fromhex(x)
    if form == "decimal":
        return decimal.Decimal(x)
    if form == "datetime":
        kind = {"Date": datetime.date, "Time": datetime.time, "DateTime": datetime.datetime}[type_name]
        return kind.fromisoformat(x)
    return x  # int, bool, text


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack(">d", a) == struct.pack(">d", b)
    return type(a) is type(b) and a == b and str(a) == str(b)


class SharedValueCasesTest(unittest.TestCase):
    """The cases of tests/platform/packet/value_cases.json, which the C++
    codec's test checks too: both codecs write and read every type alike."""

    def one_field(self, type_name):
        ft = FT[type_name]
        return packet.Field("V", ft, 0, 0, 0, 20 if ft == FT["BCD"] else 0)

    def test_every_case_writes_its_bytes_and_reads_back(self):
        with open(VALUE_CASES, encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        self.assertGreater(len(cases), 30)
        for case in cases:
            with self.subTest(case["name"]):
                field = self.one_field(case["type"])
                if "value" in case:
                    data = packet.encode(packet.Packet(fields=[field], rows=[
                        packet.Row(0, 1, [case_value(case["value"], case["type"])])]))
                    self.assertTrue(data.hex().endswith("930001" + case["bytes"]), data.hex())
                shell = packet.encode(packet.Packet(fields=[field], rows=[packet.Row(0, 1, [None])]))
                data = shell[:-1] + bytes.fromhex(case["bytes"])
                if "error" in case:
                    with self.assertRaises(packet.PacketError) as cm:
                        packet.decode(data)
                    self.assertIn(case["error"], str(cm.exception))
                    continue
                expected = case.get("read", case.get("value"))
                got = packet.decode(data).rows[0].values[0]
                if expected is not None and "datetime" in expected:
                    continue  # written only
                want = case_value(expected, case["type"])
                self.assertTrue(same_value(got, want), f"read {got!r}, expected {want!r}")


class DateValueTest(unittest.TestCase):
    """Automation dates (days since 1899-12-30) as the server counts them."""

    def test_dates_before_the_origin_keep_their_day_and_time(self):
        from corvane import Date
        cases = [
            (datetime.datetime(1899, 12, 29, 6, 0), -1.25),
            (datetime.datetime(1899, 12, 28, 18, 0), -2.75),
            (datetime.datetime(1899, 12, 30, 12, 0), 0.5),
            (datetime.datetime(2024, 2, 29, 6, 0), 45351.25),
            (datetime.datetime(1, 1, 1), -693593.0),
        ]
        for when, days in cases:
            with self.subTest(when=when):
                self.assertEqual(float(Date.from_datetime(when)), days)
                self.assertEqual(Date(days).to_datetime(), when)
        # A time of day that rounds up to midnight is the start of the next day.
        self.assertEqual(Date(-1.9999999953).to_datetime(), datetime.datetime(1899, 12, 30))
        self.assertEqual(Date(45351.9999999953).to_datetime(), datetime.datetime(2024, 3, 1))


class CodecTest(unittest.TestCase):
    def test_documented_example_decodes_to_its_rows_and_states(self):
        p = packet.decode(EXAMPLE)
        self.assertEqual(p.kind, packet.DELTA)
        self.assertEqual(p.field_names(), ["ID", "NAME"])
        self.assertTrue(p.fields[0].required)
        self.assertEqual(p.fields[0].provider_flags & packet.IN_KEY, packet.IN_KEY)
        self.assertEqual([(r.status, r.recno, r.values) for r in p.rows],
                         [(0, 1, [1, "Ann"]), (1, 1, [NOT_CHANGED, "Anna"]), (2, 3, [7, None])])
        self.assertEqual(packet.encode(p), EXAMPLE)

    def test_every_truncation_raises_packet_error(self):
        for n in range(len(EXAMPLE)):
            with self.subTest(n=n), self.assertRaises(packet.PacketError):
                packet.decode(EXAMPLE[:n])

    def test_malformed_packets_give_clear_errors(self):
        cases = [
            ("trailing", EXAMPLE + b"\xc0", "1 bytes follow"),
            ("not a packet", b"\x93\x01\x02\x03", "not a data packet"),
            ("future version", EXAMPLE[:16] + b"\x02" + EXAMPLE[17:], "version 2 is not supported"),
            ("wrong width", packet.msgpack.packb({"corvane.packet": 1, "kind": 0, "fields": [], "rows": [[0, 1, 5]]}),
             "row 1 has 1 values for 0 fields"),
            ("bad status", packet.msgpack.packb({"corvane.packet": 1, "kind": 0, "fields": [], "rows": [[7, 1]]}),
             "unknown update status 7"),
            ("array value", packet.msgpack.packb({"corvane.packet": 1, "kind": 0, "fields": [["A", 3, 0, 0, 0]],
                                                  "rows": [[0, 1, [1]]]}), "row 1, field 1"),
        ]
        for name, data, part in cases:
            with self.subTest(name), self.assertRaises(packet.PacketError) as cm:
                packet.decode(data)
            self.assertIn(part, str(cm.exception))


@unittest.skipUnless(os.path.exists(INTEROP), "packet_interop not built")
class CrossLanguageTest(unittest.TestCase):
    def test_cpp_bytes_decode_to_the_same_rows_and_states(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "sample.pk")
            run_interop("sample", path)
            with open(path, "rb") as f:
                data = f.read()
        expected = sample_packet()
        self.assertEqual(packet.decode(data), expected)
        # Python writes the very same bytes.
        self.assertEqual(packet.encode(expected), data)

    def test_python_bytes_decode_in_cpp_to_the_same_rows_and_states(self):
        p = sample_packet()
        p.rows.append(packet.Row(packet.UNMODIFIED, -3, [0, "", None, -0.5, "2000-01-01", b"", -(2**63),
                                                         decimal.Decimal("0.5")]))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "py.pk")
            with open(path, "wb") as f:
                f.write(packet.encode(p))
            got = json.loads(run_interop("dump", path))
        self.assertEqual(got["kind"], p.kind)
        self.assertEqual(got["more"], True)
        self.assertEqual(got["fields"], [[f.name, f.type, f.size, f.attributes, f.provider_flags]
                                         + ([f.precision] if f.type == FT["BCD"] else []) for f in p.fields])
        self.assertEqual(got["rows"], [[r.status, r.recno] + [json_value(v) for v in r.values] for r in p.rows])

    def test_cpp_delta_decodes_to_the_same_rows_and_states(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "delta.pk")
            run_interop("delta", path)
            with open(path, "rb") as f:
                p = packet.decode(f.read())
        self.assertEqual(p.kind, packet.DELTA)
        self.assertEqual([(r.status, r.recno, r.values) for r in p.rows], [
            (packet.UNMODIFIED, 1, [1, "name 1"]),
            (packet.MODIFIED, 1, [NOT_CHANGED, "Ann"]),
            (packet.DELETED, 2, [2, "name 2"]),
            (packet.INSERTED, 4, [4, NOT_CHANGED]),  # the name was never assigned
        ])

    def test_text_that_is_not_utf8_travels_as_bytes_and_is_written_back_unchanged(self):
        with tempfile.TemporaryDirectory() as d:
            data_path, delta_path = os.path.join(d, "data.pk"), os.path.join(d, "delta.pk")
            run_interop("serve", d, data_path)
            db = sqlite3.connect(os.path.join(d, "people.db"))
            db.execute("UPDATE person SET name = CAST(x'4cf6776500' AS TEXT) WHERE id = 2")  # Latin-1, not UTF-8
            db.commit()
            run_interop("select", d, data_path)
            with open(data_path, "rb") as f:
                ds = packet.ClientDataSet(f.read())
            self.assertEqual(ds[1]["name"], b"L\xf6we\x00")
            ds.edit(1, qty=22)
            with open(delta_path, "wb") as f:
                f.write(ds.delta())
            result = json.loads(run_interop("apply", d, delta_path))
            self.assertEqual(result["errors"], 0, result["error_rows"])
            name, kind, qty = db.execute("SELECT CAST(name AS BLOB), typeof(name), qty FROM person WHERE id = 2").fetchone()
            db.close()
        self.assertEqual((name, kind, qty), (b"L\xf6we\x00", "text", 22))

    def test_python_delta_applies_on_the_server_side(self):
        with tempfile.TemporaryDirectory() as d:
            data_path, delta_path = os.path.join(d, "data.pk"), os.path.join(d, "delta.pk")
            run_interop("serve", d, data_path)
            with open(data_path, "rb") as f:
                ds = packet.ClientDataSet(f.read())
            self.assertEqual(ds[0], {"id": 1, "name": "name 1", "qty": 1})
            ds.edit(0, name="first", qty=None)
            ds.delete(1)
            ds.insert(id=10, name="ten", qty=100)
            ds.insert(id=3, name="duplicate key")  # fails: id 3 exists
            with open(delta_path, "wb") as f:
                f.write(ds.delta())
            result = json.loads(run_interop("apply", d, delta_path))
        self.assertEqual(result["errors"], 1)
        self.assertEqual([row[2:] for row in result["table"]],
                         [[1, "first", None], [3, "name 3", 3], [4, "name 4", 4], [5, "name 5", 5], [10, "ten", 100]])
        error = result["error_rows"][0]
        self.assertEqual(error[2], 7)           # ERROR_RECORDNO: the failed record's number
        self.assertEqual(error[7], 0x2601)      # ERROR_CODE: key violation
        self.assertEqual(error[8:], [3, "duplicate key", json_value(NOT_CHANGED)])

    def test_python_delta_deletes_before_it_inserts_and_leaves_defaults(self):
        with tempfile.TemporaryDirectory() as d:
            data_path, delta_path = os.path.join(d, "data.pk"), os.path.join(d, "delta.pk")
            run_interop("serve", d, data_path)
            with open(data_path, "rb") as f:
                ds = packet.ClientDataSet(f.read())
            ds.delete(0)                          # id 1 goes
            ds.insert(id=1, name="new one")       # and comes back: qty left to its default
            ds.insert(id=6, name="six", qty=None)  # null given: stays null
            with open(delta_path, "wb") as f:
                f.write(ds.delta())
            result = json.loads(run_interop("apply", d, delta_path))
        self.assertEqual(result["errors"], 0)
        self.assertEqual([row[2:] for row in result["table"]],
                         [[1, "new one", 7], [2, "name 2", 2], [3, "name 3", 3], [4, "name 4", 4],
                          [5, "name 5", 5], [6, "six", None]])


class ClientDataSetTest(unittest.TestCase):
    def data_packet(self):
        fields = [packet.Field("ID", FT["Integer"], 0, packet.REQUIRED, 7), packet.Field("NAME", FT["String"], 20, 0, 3),
                  packet.Field("QTY", FT["Integer"], 0, 0, 3)]
        rows = [packet.Row(packet.UNMODIFIED, i, [i, f"name {i}", i * 10]) for i in range(1, 6)]
        return packet.encode(packet.Packet(fields=fields, rows=rows))

    def test_load_and_iterate_rows_as_dicts(self):
        ds = packet.ClientDataSet(self.data_packet())
        rows = list(ds)
        self.assertEqual(len(rows), 5)
        self.assertEqual(rows[1], {"ID": 2, "NAME": "name 2", "QTY": 20})
        ds.load(None)
        self.assertEqual(list(ds), [])

    def test_edits_inserts_and_deletes_make_the_delta(self):
        ds = packet.ClientDataSet(self.data_packet())
        ds.edit(0, NAME="first")       # record 1 modified
        ds.edit(0, QTY=None)           # and again: one change, QTY set to null
        ds.delete(1)                   # record 2 deleted
        ds.edit(1, QTY=31)             # record 3 modified, then deleted:
        ds.delete(1)                   #   travels as deleted with its loaded values
        pos = ds.insert(ID=6, NAME="six")
        ds.insert(ID=7)
        ds.delete(pos)                 # an inserted record deleted again leaves no trace
        self.assertEqual([r["ID"] for r in ds], [1, 4, 5, 7])
        self.assertEqual(ds.update_status(0), packet.MODIFIED)
        delta = packet.decode(ds.delta())
        self.assertEqual(delta.kind, packet.DELTA)
        # In the order the records were first changed; the inserted record's
        # fields not given stay unassigned.
        self.assertEqual([(r.status, r.recno, r.values) for r in delta.rows], [
            (packet.UNMODIFIED, 1, [1, "name 1", 10]),
            (packet.MODIFIED, 1, [NOT_CHANGED, "first", None]),
            (packet.DELETED, 2, [2, "name 2", 20]),
            (packet.DELETED, 3, [3, "name 3", 30]),
            (packet.INSERTED, 7, [7, NOT_CHANGED, NOT_CHANGED]),
        ])
        ds.merge_change_log()
        self.assertEqual(ds.change_count(), 0)
        self.assertEqual(packet.decode(ds.delta()).rows, [])

    def test_apply_updates_sends_the_delta_and_merges_on_success(self):
        calls = []

        class Provider:  # stands for an IProvider proxy
            def __init__(self, result, errors):
                self.result, self.errors = result, errors

            def ApplyUpdates(self, delta, max_errors, error_count):
                calls.append((packet.decode(delta), max_errors))
                error_count.value = self.errors
                return self.result

        ds = packet.ClientDataSet(self.data_packet())
        self.assertEqual(ds.apply_updates(Provider(None, 0)), (0, []))
        self.assertEqual(calls, [])  # nothing to send
        ds.edit(0, QTY=1)
        fields = [packet.Field("ERROR_RECORDNO", FT["Integer"]), packet.Field("ERROR_MESSAGE", FT["String"], 127)]
        failed = packet.encode(packet.Packet(fields=fields, rows=[packet.Row(0, 1, [1, "Key violation"])]))
        self.assertEqual(ds.apply_updates(Provider(failed, 1), 0),
                         (1, [{"ERROR_RECORDNO": 1, "ERROR_MESSAGE": "Key violation"}]))
        self.assertEqual(calls[0][1], 0)
        self.assertEqual([r.status for r in calls[0][0].rows], [packet.UNMODIFIED, packet.MODIFIED])
        self.assertEqual(ds.change_count(), 1)  # kept for another try
        self.assertEqual(ds.apply_updates(Provider(None, 0)), (0, []))
        self.assertEqual(ds.change_count(), 0)

    def test_error_packet_rows(self):
        fields = [packet.Field(n, FT["Integer"]) for n in ("ERROR_RECORDNO", "ERROR_RESPONSE")] + \
                 [packet.Field(n, FT["String"], 127) for n in ("ERROR_MESSAGE", "ERROR_CONTEXT")] + \
                 [packet.Field(n, FT["Integer"]) for n in ("ERROR_CATEGORY", "ERROR_CODE")] + \
                 [packet.Field("ID", FT["Integer"])]
        data = packet.encode(packet.Packet(fields=fields, rows=[
            packet.Row(0, 1, [3, 1, "Key violation", "", 38, 9729, NOT_CHANGED])]))
        errors = packet.read_errors(data)
        self.assertEqual(errors[0]["ERROR_MESSAGE"], "Key violation")
        self.assertIs(errors[0]["ID"], NOT_CHANGED)
        self.assertEqual(packet.read_errors(None), [])


if __name__ == "__main__":
    unittest.main()
