"""The Python client against the test server process."""

import gc
import math
import os
import subprocess
import tempfile
import time
import unittest

import corvane
from corvane import VT

CLSID_TEST = "{6A1D3E40-2B7C-4F59-8E21-9C0B4D7A5E10}"
PROGID_TEST = "RemotingTest.TestInstance"


def eventually(pred, limit=30.0):
    deadline = time.monotonic() + limit
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        env = dict(os.environ, CORVANE_REGISTRY=os.path.join(cls.dir.name, "registry.json"))
        cls.server = subprocess.Popen([os.environ["CORVANE_TEST_SERVER"], "--keepalive-ms", "2000"],
                                      stdout=subprocess.PIPE, env=env, text=True)
        line = cls.server.stdout.readline()
        assert line.startswith("LISTENING "), line
        cls.port = int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        cls.server.stdout.close()
        cls.dir.cleanup()

    def setUp(self):
        self.conn = corvane.connect("127.0.0.1", self.port, keepalive=0.3)
        self.obj = self.conn.create_object(PROGID_TEST)

    def tearDown(self):
        self.conn.close()

    def test_every_variant_type_round_trips_unchanged(self):
        cases = [
            None, corvane.NULL,
            corvane.ShortInt(-128), corvane.Byte(255), corvane.Smallint(-32768), corvane.Word(65535),
            corvane.Integer(-(1 << 31)), corvane.LongWord((1 << 32) - 1), corvane.Int64(-(1 << 63)),
            corvane.UInt64((1 << 64) - 1), corvane.Single(1.25), 2.5, -0.0, corvane.Date(45000.75),
            corvane.Currency("-1234.5678"), "ÄRGER über Straße", "", "a\0b", True, False,
            corvane.ErrorCode(-2147467259), corvane.Nil(VT.DISPATCH), corvane.Nil(VT.UNKNOWN),
            b"\x00\x01\xfe\xff", b"",
            corvane.VarArray(VT.I2, [(1, 2), (-1, 1)], [1, 2, 3, 4, -5, 6]),
            corvane.VarArray(VT.UI1, [(5, 6)], [1, 2]),
            corvane.VarArray(VT.R4, [(0, 1)], [1.5, -2.5]),
            corvane.VarArray(VT.CY, [(0, 0)], [corvane.Currency("1.2345")]),
            corvane.VarArray(VT.BOOL, [(0, 2)], [True, False, True]),
            corvane.VarArray(VT.BSTR, [(0, 2)], ["a", "", "ü"]),
            corvane.VarArray(VT.DATE, [(0, 0)], [corvane.Date(1.5)]),
            corvane.VarArray(VT.UI8, [(0, 0)], [(1 << 64) - 1]),
            corvane.VarArray(VT.VARIANT, [(0, 4)], [corvane.Smallint(1), corvane.NULL, "x", [corvane.Byte(2), None], b"\x09"]),
            corvane.VarArray(VT.R8, [(0, 1), (0, 1), (0, 1)], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]),
        ]
        for value in cases:
            with self.subTest(value=value):
                back = self.obj.Echo(value)
                expected = value
                if isinstance(value, corvane.VarArray):
                    # Plain values in a typed array come back typed.
                    expected = corvane.VarArray(value.element_type, value.bounds, value.values)
                if isinstance(value, corvane.VarArray) and value.element_type == VT.VARIANT:
                    expected = corvane.VarArray(VT.VARIANT, value.bounds,
                                                [corvane.VarArray(VT.VARIANT, [(0, 1)], v) if isinstance(v, list) else v
                                                 for v in value.values])
                self.assertEqual(type(back), type(expected))
                self.assertEqual(back, expected)
                self.assertEqual(getattr(back, "vt", None), getattr(expected, "vt", None))
                if isinstance(value, float) and value == 0:
                    self.assertEqual(math.copysign(1, back), math.copysign(1, value))
        # Plain Python values travel as their natural automation types.
        self.assertEqual(repr(self.obj.Echo(5)), "Integer(5)")
        self.assertEqual(repr(self.obj.Echo(1 << 40)), "Int64(1099511627776)")
        self.assertIsInstance(self.obj.Echo([1, "a"]), corvane.VarArray)
        # A 16-bit integer from the server is a 16-bit integer here.
        small = self.obj.Small(corvane.Smallint(-3))
        self.assertEqual(small.vt, VT.I2)
        self.assertEqual(small, -3)

    def test_objects_in_results_and_arguments(self):
        child = self.obj.NewChild("kid")
        self.assertIsInstance(child, corvane.Dispatch)
        self.assertEqual(child.Name(), "kid")
        child.Name = "renamed"
        self.assertEqual(child._get("Name"), "renamed")
        self.assertEqual(self.obj.ChildName(child), "renamed")
        children = self.obj.Children()
        self.assertEqual(children[1], "text")
        self.assertEqual(children[0].Name(), "first")

    def test_out_arguments(self):
        remainder = corvane.ByRef()
        self.assertEqual(self.obj.Divide(7.0, 2.0, remainder), 3.0)
        self.assertEqual(remainder.value, 1.0)

    def test_faults_raise_com_errors(self):
        with self.assertRaises(corvane.ComError) as e:
            self.obj.Fail(-2147220971, "Told to fail")
        self.assertEqual(e.exception.hresult, 0x80040215)
        self.assertEqual(e.exception.description, "Told to fail")
        with self.assertRaises(corvane.ComError) as e:
            self.obj.FailPlain("Plain")
        self.assertEqual(e.exception.hresult, 0x8000FFFF)
        with self.assertRaises(corvane.ComError) as e:
            self.conn.create_object("No.Such")
        self.assertEqual(e.exception.hresult, 0x800401F3)
        self.obj.Quit()
        with self.assertRaises(corvane.ComError) as e:
            self.obj.Nothing()
        self.assertEqual(e.exception.hresult, corvane.RPC_E_DISCONNECTED)
        self.assertEqual(e.exception.description, "The object invoked has disconnected from its clients.")

    def test_release_by_context_manager_and_session_end(self):
        before = self.obj.Stats()[0]
        with self.conn.create_object(CLSID_TEST) as other:
            self.assertNotEqual(other.ThreadID(), self.obj.ThreadID())
            self.assertEqual(self.obj.Stats()[0], before + 1)
        self.assertTrue(eventually(lambda: self.obj.Stats()[0] == before))
        # Garbage collection releases too.
        other = self.conn.create_object(CLSID_TEST)
        self.assertEqual(self.obj.Stats()[0], before + 1)
        del other
        gc.collect()
        self.assertTrue(eventually(lambda: self.obj.Stats()[0] == before))
        # Closing a connection releases what it held.
        second = corvane.connect("127.0.0.1", self.port)
        held = second.create_object(PROGID_TEST)
        self.assertEqual(self.obj.Stats()[0], before + 1)
        second.close()
        self.assertTrue(eventually(lambda: self.obj.Stats()[0] == before))
        self.assertFalse(second.connected)
        del held

    def test_large_byte_arrays(self):
        data = self.obj.Bytes(20 * 1024 * 1024)
        self.assertIsInstance(data, bytes)
        self.assertEqual(len(data), 20 * 1024 * 1024)
        # Large requests are allowed once the session is logged in.
        with self.assertRaises(corvane.ComError):
            self.obj.Echo(data)
        self.assertTrue(self.obj.Login())
        self.assertEqual(self.obj.Echo(data), data)

    def test_connecting_where_nothing_listens(self):
        with self.assertRaises(corvane.ConnectError):
            corvane.connect("127.0.0.1", 1, timeout=0.5)


if __name__ == "__main__":
    unittest.main()
