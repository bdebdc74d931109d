#!/usr/bin/env python3
"""A link emulator on loopback (this kernel has no netem): a TCP proxy whose
two directions each have a bandwidth shared by all its connections, served
round-robin per connection in small quanta (as a router's fair queue does, so
a small request is not stuck behind a bulk transfer), a one-way delay of half
the round trip, and a new connection's first byte one round trip late (the
TCP handshake). Slow start and loss are not modelled: the figures are a floor
a real link only approaches.

It counts the bytes each way, the connections, and the HTTP requests the
client sends (parsed from the stream: Content-Length and chunked bodies).

  python3 bench/lien_ket.py --kiem-tra --len 100 --xuong 100 --rtt 20
      the emulator's own check: transfers through it against
      size / bandwidth + round trips, printed as ratios (exit 1 when off)
  python3 bench/lien_ket.py --nghe 8080 --toi 127.0.0.1:80 --len 5 --xuong 20 --rtt 60
      a proxy by hand (Mbit/s, ms)
"""
import argparse
import asyncio
import collections
import re
import sys
import threading
import time

DOC = 64 * 1024
# Bytes of one connection read but not yet delivered, at most: a TCP
# window, far above either link's bandwidth x round trip.
CUA_SO = 4 * 1024 * 1024


class DemHttp:
    """Counts the requests of one client stream: method and, for the sync
    API, the call (POST /api/dong-bo/<call>); chunk transfers by method."""
    DONG = re.compile(rb"^([A-Z]+) (\S+) HTTP/1\.[01]$")

    def __init__(self, dem):
        self.dem = dem
        self.dau = bytearray()
        self.con = 0          # body bytes left (plain body, or chunk data + CRLF)
        self.trang = "dau"    # dau | than | co-khuc | khuc | duoi | hong

    def nap(self, d):
        d = memoryview(d)
        while d and self.trang != "hong":
            if self.trang in ("than", "khuc"):
                n = min(self.con, len(d))
                self.con -= n
                d = d[n:]
                if not self.con:
                    self.trang = "dau" if self.trang == "than" else "co-khuc"
                continue
            # Header, chunk size or trailer lines: up to the end of line / head.
            self.dau += d
            d = memoryview(b"")
            while self.trang in ("dau", "co-khuc", "duoi"):
                cuoi = b"\r\n\r\n" if self.trang == "dau" else b"\r\n"
                i = self.dau.find(cuoi)
                if i < 0:
                    if len(self.dau) > 65536:
                        self.trang = "hong"
                    break
                phan, du = bytes(self.dau[:i]), self.dau[i + len(cuoi):]
                self.dau = bytearray()
                if self.trang == "dau":
                    self._dau(phan)
                elif self.trang == "co-khuc":
                    try:
                        n = int(phan.split(b";")[0], 16)
                    except ValueError:
                        self.trang = "hong"
                        break
                    self.trang, self.con = ("duoi", 0) if n == 0 else ("khuc", n + 2)
                elif not phan:
                    self.trang = "dau"
                if self.trang in ("than", "khuc"):
                    d = memoryview(bytes(du))
                    break
                self.dau = bytearray(du)

    def _dau(self, phan):
        dong = phan.split(b"\r\n")
        m = self.DONG.match(dong[0])
        if not m:
            self.trang = "hong"
            return
        pt, duong = m.group(1).decode(), m.group(2).decode("latin-1")
        loai = pt + " " + duong[len("/api/dong-bo/"):].split("?")[0] if duong.startswith("/api/dong-bo/") else pt
        self.dem[loai] += 1
        dai, khuc = 0, False
        for h in dong[1:]:
            k, _, v = h.partition(b":")
            k = k.strip().lower()
            if k == b"content-length":
                dai = int(v.strip())
            elif k == b"transfer-encoding" and b"chunked" in v.lower():
                khuc = True
        if khuc:
            self.trang = "co-khuc"
        elif dai:
            self.trang, self.con = "than", dai
        else:
            self.trang = "dau"


class Luong:
    """One connection's bytes in one direction, waiting for the link."""

    def __init__(self, dich):
        self.dich = dich        # the StreamWriter they are delivered to
        self.hang = collections.deque()
        self.cho = 0            # read, not yet delivered
        self.het = False        # EOF queued
        # Quanta on their way, oldest first: timers due at the same moment
        # may fire in any order, so each delivers the oldest.
        self.duong = collections.deque()
        self.vang = asyncio.Event()
        self.vang.set()


class Chieu:
    """One direction of the link: bandwidth (bytes/s) shared round-robin by the
    connections with bytes waiting, each quantum departing when the previous
    one has been serialised, and arriving a one-way delay later."""

    def __init__(self, bw, tre):
        self.bw, self.tre = bw, tre
        # About 2 ms of the link per quantum, at least one Ethernet frame.
        self.luong_tu = max(1514, int(bw * 0.002))
        self.hoat = collections.OrderedDict()   # Luong -> None, in round-robin order
        self.co_viec = asyncio.Event()
        self.byte = 0
        self._chay = None

    def bat(self):
        self._chay = asyncio.get_running_loop().create_task(self._vong())

    def them(self, luong, d):
        if d:
            luong.hang.append(d)
            luong.cho += len(d)
            if luong.cho >= CUA_SO:
                luong.vang.clear()
        else:
            luong.het = True
        self.hoat[luong] = None
        self.co_viec.set()

    async def _vong(self):
        vong = asyncio.get_running_loop()
        ranh = vong.time()   # when the link is free for the next quantum
        while True:
            if not self.hoat:
                self.co_viec.clear()
                await self.co_viec.wait()
                # Idle in between: the link starts again now, not in the past.
                ranh = max(ranh, vong.time())
            luong = next(iter(self.hoat))
            del self.hoat[luong]
            phan, n = [], 0
            while luong.hang and n < self.luong_tu:
                d = luong.hang[0]
                lay = self.luong_tu - n
                if len(d) > lay:
                    luong.hang[0] = d[lay:]
                    d = d[:lay]
                else:
                    luong.hang.popleft()
                phan.append(d)
                n += len(d)
            het = luong.het and not luong.hang
            if luong.hang or (luong.het and not het):
                self.hoat[luong] = None   # back of the round
            elif luong.het:
                luong.het = False
            # Back to back while there is work: the rate stays exact however
            # late the timer wakes.
            ranh += n / self.bw
            self.byte += n
            luong.duong.append((b"".join(phan), n, het))
            vong.call_at(ranh + self.tre, self._giao, luong)
            cho = ranh - vong.time()
            if cho > 0:
                await asyncio.sleep(cho)

    @staticmethod
    def _giao(luong):
        d, n, het = luong.duong.popleft()
        if luong.dich.is_closing():
            return
        if d:
            luong.dich.write(d)
            luong.cho -= n
            if luong.cho < CUA_SO:
                luong.vang.set()
        if het:
            try:
                luong.dich.write_eof()
            except OSError:
                pass


class LienKet:
    """The proxy: listens on loopback and forwards to toi (host, port) through
    an up (client to server) and a down direction."""

    def __init__(self, toi, len_mbit, xuong_mbit, rtt_ms):
        self.toi = toi
        self.rtt = rtt_ms / 1000
        self.len = Chieu(len_mbit * 1e6 / 8, self.rtt / 2)
        self.xuong = Chieu(xuong_mbit * 1e6 / 8, self.rtt / 2)
        self.so_ket_noi = 0
        self.so_mo = 0
        self.yeu_cau = collections.Counter()
        self.cong = None
        self._vong = None

    def so_lieu(self):
        """Counters so far: bytes up and down, connections, requests by kind."""
        return {"len": self.len.byte, "xuong": self.xuong.byte, "ket_noi": self.so_ket_noi,
                "yeu_cau": dict(self.yeu_cau)}

    async def bat(self, cong=0):
        self.len.bat()
        self.xuong.bat()
        self._may = await asyncio.start_server(self._noi, "127.0.0.1", cong, limit=DOC)
        self.cong = self._may.sockets[0].getsockname()[1]
        return self.cong

    async def _noi(self, doc_kh, ghi_kh):
        self.so_ket_noi += 1
        self.so_mo += 1
        try:
            await self._noi_mot(doc_kh, ghi_kh)
        finally:
            self.so_mo -= 1

    async def _noi_mot(self, doc_kh, ghi_kh):
        # SYN, SYN-ACK: the client's first byte leaves a round trip after it
        # began to connect.
        bat_dau = asyncio.get_running_loop().time()
        try:
            doc_mc, ghi_mc = await asyncio.open_connection(*self.toi, limit=DOC)
        except OSError:
            ghi_kh.close()
            return
        dem = DemHttp(self.yeu_cau)
        await asyncio.gather(self._bom(doc_kh, ghi_mc, self.len, bat_dau + self.rtt, dem),
                             self._bom(doc_mc, ghi_kh, self.xuong, 0, None), return_exceptions=True)
        for g in (ghi_kh, ghi_mc):
            g.close()

    async def _bom(self, doc, ghi, chieu, tu, dem):
        luong = Luong(ghi)
        cho = tu - asyncio.get_running_loop().time()
        if cho > 0:
            await asyncio.sleep(cho)
        try:
            while True:
                await luong.vang.wait()
                d = await doc.read(DOC)
                if dem is not None and d:
                    dem.nap(d)
                chieu.them(luong, d)
                if not d:
                    break
        except (ConnectionError, OSError):
            chieu.them(luong, b"")
        # Wait until what was queued is delivered, then this side is done.
        while luong.cho > 0 or luong.het:
            await asyncio.sleep(0.01)
            if ghi.is_closing():
                break

    def chay_nen(self, cong=0):
        """Runs in a thread of its own; returns the port it listens on."""
        san_sang = threading.Event()

        def chay():
            self._vong = asyncio.new_event_loop()
            self._vong.run_until_complete(self.bat(cong))
            san_sang.set()
            self._vong.run_forever()
        threading.Thread(target=chay, daemon=True).start()
        san_sang.wait(10)
        return self.cong


async def _kiem_tra(len_mbit, xuong_mbit, rtt_ms, giay=1.5):
    """Transfers through the emulator against their floors: size / bandwidth
    plus the round trips the exchange needs. Returns [(name, measured s,
    expected s)]."""
    len_bw, xuong_bw, rtt = len_mbit * 1e6 / 8, xuong_mbit * 1e6 / 8, rtt_ms / 1000

    async def may(doc, ghi):
        # "U n\n": read n bytes, answer one. "D n\n": answer n bytes. Kept open.
        try:
            while True:
                dong = await doc.readline()
                if not dong:
                    break
                lam, n = dong.split()
                n = int(n)
                if lam == b"U":
                    await doc.readexactly(n)
                    ghi.write(b"k")
                else:
                    ghi.write(b"x" * n)
                await ghi.drain()
        finally:
            ghi.close()
    sv = await asyncio.start_server(may, "127.0.0.1", 0)
    lk = LienKet(("127.0.0.1", sv.sockets[0].getsockname()[1]), len_mbit, xuong_mbit, rtt_ms)
    cong = await lk.bat()

    async def mot(lam, n, kn=None, giu=False):
        moi = kn is None
        if moi:
            kn = await asyncio.open_connection("127.0.0.1", cong)
        doc, ghi = kn
        ghi.write(b"%s %d\n" % (lam, n) + (b"u" * n if lam == b"U" else b""))
        await ghi.drain()
        await doc.readexactly(1 if lam == b"U" else n)
        if moi and not giu:
            ghi.close()
        return kn

    ra = []

    async def do(ten, coro, mong):
        t = time.perf_counter()
        await coro
        ra.append((ten, time.perf_counter() - t, mong))
    n_len, n_xuong = int(len_bw * giay), int(xuong_bw * giay)
    await do("upload %d KB on a new connection" % (n_len // 1000), mot(b"U", n_len), n_len / len_bw + 2 * rtt)
    await do("download %d KB on a new connection" % (n_xuong // 1000), mot(b"D", n_xuong),
             n_xuong / xuong_bw + 2 * rtt)
    await do("4 uploads of %d KB at once, new connections" % (n_len // 4000),
             asyncio.gather(*(mot(b"U", n_len // 4) for _ in range(4))), n_len / len_bw + 2 * rtt)
    await do("16 downloads of %d KB at once, new connections" % (n_xuong // 16000),
             asyncio.gather(*(mot(b"D", n_xuong // 16) for _ in range(16))), n_xuong / xuong_bw + 2 * rtt)
    kn = await mot(b"U", 1, giu=True)
    await do("20 one-byte exchanges on a kept connection", _lien_tiep(mot, kn, 20), 20 * rtt)
    # A small exchange beside a bulk upload on another connection: waits one
    # quantum per busy connection, not behind the whole transfer.
    nen = asyncio.ensure_future(mot(b"U", n_len))
    await asyncio.sleep(rtt + 0.2)
    await do("one-byte exchange beside a bulk upload", mot(b"U", 1, kn), rtt + 2 * lk.len.luong_tu / len_bw)
    await nen
    kn[1].close()
    # Every connection through the proxy winds down before the loop ends.
    han = time.perf_counter() + 5
    while lk.so_mo and time.perf_counter() < han:
        await asyncio.sleep(0.05)
    sv.close()
    return ra


async def _lien_tiep(mot, kn, n):
    for _ in range(n):
        await mot(b"U", 1, kn)


def kiem_tra(len_mbit, xuong_mbit, rtt_ms, in_ra=print):
    """The emulator's own check, run before a benchmark uses a link: each
    ratio within 0.97-1.1 of its floor, or False."""
    tot = True
    for ten, do, mong in asyncio.run(_kiem_tra(len_mbit, xuong_mbit, rtt_ms)):
        r = do / mong
        dat = 0.97 <= r <= 1.1
        tot &= dat
        in_ra("  link check %g/%g Mbit/s %g ms: %s: %.3f s, floor %.3f s, ratio %.3f%s"
              % (len_mbit, xuong_mbit, rtt_ms, ten, do, mong, r, "" if dat else "  (OUT OF 0.97-1.1)"))
    return tot


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--len", type=float, required=True, help="Mbit/s client to server")
    p.add_argument("--xuong", type=float, required=True, help="Mbit/s server to client")
    p.add_argument("--rtt", type=float, required=True, help="round trip, ms")
    p.add_argument("--kiem-tra", action="store_true")
    p.add_argument("--nghe", type=int, default=0)
    p.add_argument("--toi", default="")
    a = p.parse_args()
    if a.kiem_tra:
        sys.exit(0 if kiem_tra(a.len, a.xuong, a.rtt) else 1)
    host, _, cong = a.toi.rpartition(":")
    lk = LienKet((host, int(cong)), a.len, a.xuong, a.rtt)

    async def chay():
        print("listening on 127.0.0.1:%d" % await lk.bat(a.nghe), flush=True)
        while True:
            await asyncio.sleep(10)
            print(lk.so_lieu(), flush=True)
    asyncio.run(chay())


if __name__ == "__main__":
    main()
