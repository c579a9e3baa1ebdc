// Transport security with certificates made for the run by the openssl tool.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/platform/remoting/wire_fixture.h"

namespace remoting::testing {
namespace {

// One temporary directory per suite holds the registry store and the certificates, which are
// generated once. Each test starts its own server processes.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TTempDir();
    // Set before any server starts, so the whole run uses a registry file of its own.
    setenv("CORVANE_REGISTRY", Dir->File("registry.json").c_str(), 1);
    const std::string D = Dir->File("");
    const std::string Script =
        "set -e; cd '" + D + "'; "
        "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out $1 2>/dev/null; }; "
        "ca() { key $1.key; openssl req -x509 -new -key $1.key -out $1.pem -days 2 -subj \"/CN=$1\"; }; "
        "leaf() { key $1.key; openssl req -new -key $1.key -out $1.csr -subj \"/CN=$3\"; "
        "  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > $1.ext; "
        "  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 2 "
        "  -extfile $1.ext 2>/dev/null; }; "
        "ca ca; ca other; leaf server ca localhost; leaf client ca client; leaf stranger other stranger";
    // The script runs through bash -c inside double quotes. Without Escape, the outer shell would
    // expand $1 and break on the inner quotes before bash sees them.
    ASSERT_EQ(std::system(("bash -c \"" + Escape(Script) + "\"").c_str()), 0);
  }
  static void TearDownTestSuite() { delete Dir; }

  // Backslash-escapes quotes, backslashes and dollar signs. For example, "/CN=$1" becomes
  // \"/CN=\$1\".
  static std::string Escape(const std::string& S) {
    std::string R;
    for (char C : S) {
      if (C == '"' || C == '\\' || C == '$') R += '\\';
      R += C;
    }
    return R;
  }
  static std::string File(const std::string& Name) { return Dir->File(Name); }

  // Connects, creates an instance and calls it; false when any step is refused.
  static bool CanCall(int Port, TClientTlsOptions Tls) {
    // The host must be localhost so it matches the name in the server certificate.
    TConnectOptions O;
    O.Host = "localhost";
    O.Port = Port;
    O.Tls = Tls;
    O.ConnectTimeout = std::chrono::seconds(3);
    try {
      auto C = TConnection::Connect(O);
      com::TComPtr<com::IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
      return Call(Obj.Get(), "Small", {com::Variant(int16_t{1})}).AsSmallint() == 1;
    } catch (const std::exception&) {
      // A refused handshake, a failed create or a failed call all land here and count as refused.
      return false;
    }
  }

  // Turns TLS on and trusts only the named authority's certificate. No client certificate is set.
  static TClientTlsOptions Trusting(const std::string& CA) {
    TClientTlsOptions T;
    T.Enabled = true;
    T.RootCAFile = File(CA + ".pem");
    return T;
  }

  static inline TTempDir* Dir = nullptr;
};

// Only the authority that signed the server leaf is accepted. A client trusting other fails
// verification, and a client without TLS cannot talk to the TLS port.
TEST_F(TlsTest, ClientsConnectOnlyWithTheServersAuthority) {
  TChildProcess Server;
  int Port = StartServer(Server, {"--tls-cert", File("server.pem"), "--tls-key", File("server.key")});
  ASSERT_NE(Port, 0);
  EXPECT_TRUE(CanCall(Port, Trusting("ca")));
  EXPECT_FALSE(CanCall(Port, Trusting("other")));
  EXPECT_FALSE(CanCall(Port, TClientTlsOptions{}));  // plain TCP to a TLS server
}

// With --client-ca the server demands a client certificate signed by ca. Presenting none fails,
// and so does stranger, which is signed by the other authority.
TEST_F(TlsTest, ClientCertificatesAreCheckedWhenTheServerAsks) {
  TChildProcess Server;
  int Port = StartServer(Server, {"--tls-cert", File("server.pem"), "--tls-key", File("server.key"), "--client-ca",
                                  File("ca.pem")});
  ASSERT_NE(Port, 0);
  TClientTlsOptions Client = Trusting("ca");
  EXPECT_FALSE(CanCall(Port, Client));  // no certificate
  Client.CertificateFile = File("client.pem");
  Client.KeyFile = File("client.key");
  EXPECT_TRUE(CanCall(Port, Client));
  Client.CertificateFile = File("stranger.pem");
  Client.KeyFile = File("stranger.key");
  EXPECT_FALSE(CanCall(Port, Client));
}

TEST_F(TlsTest, AWrongKeyOrCertificateSaysWhatIsWrong) {
  struct TCase {
    std::string Certificate, Key, Said;
  };
  // The cases are a certificate file given as the key, a key file given as the certificate, and a
  // valid key from a different pair.
  const std::vector<TCase> Cases = {
      {File("server.pem"), File("server.pem"), "holds no private key"},
      {File("server.key"), File("server.key"), "holds no certificate"},
      {File("server.pem"), File("stranger.key"), "does the key belong to the certificate"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Said);
    TChildProcess Server;
    ASSERT_TRUE(Server.Start(REMOTING_TEST_SERVER, {"--tls-cert", C.Certificate, "--tls-key", C.Key}, true));
    std::string Said;
    // Collects the server's output until ReadLine returns an empty line. The exit status 2 checked
    // next is main's failure path after Start throws.
    for (std::string Line; !(Line = Server.ReadLine()).empty();) Said += Line + "\n";
    EXPECT_NE(Said.find(C.Said), std::string::npos) << Said;
    EXPECT_EQ(WEXITSTATUS(Server.Wait()), 2);
  }
}

// A plain listener on the wildcard address refuses to start unless --insecure is given, while TLS
// on the same address is accepted. Any 127.x address, ::1 and localhost count as loopback;
// wildcard and bracketed forms do not.
TEST_F(TlsTest, PlainListeningOffLoopbackNeedsTheInsecureSwitch) {
  {
    TChildProcess Server;
    std::string Said;
    EXPECT_EQ(StartServer(Server, {"--listen", "0.0.0.0"}, &Said), 0);
    EXPECT_EQ(WEXITSTATUS(Server.Wait()), 2);
  }
  {
    TChildProcess Server;
    int Port = StartServer(Server, {"--listen", "0.0.0.0", "--insecure"});
    ASSERT_NE(Port, 0);
    EXPECT_TRUE(CanCall(Port, TClientTlsOptions{}));
  }
  {
    TChildProcess Server;
    int Port = StartServer(Server, {"--listen", "0.0.0.0", "--tls-cert", File("server.pem"), "--tls-key",
                                    File("server.key")});
    ASSERT_NE(Port, 0);
    EXPECT_TRUE(CanCall(Port, Trusting("ca")));
  }
  for (const char* Loopback : {"127.0.0.1", "::1", "localhost", "127.8.9.10"}) EXPECT_TRUE(IsLoopbackAddress(Loopback)) << Loopback;
  for (const char* Other : {"0.0.0.0", "::", "10.1.2.3", "example.com", "[::]"}) EXPECT_FALSE(IsLoopbackAddress(Other)) << Other;
}

}  // namespace
}  // namespace remoting::testing
