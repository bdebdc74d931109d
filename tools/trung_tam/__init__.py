"""Stand-in central server for the demo and the end-to-end tests.

Loopback only. It serves a small central web application at "/" that drives the
desktop client through window.kestrova, the update endpoint and its archives,
and records the runner's reports. Tests steer it through /api/*:

  GET  /api/viec?trang=P        jobs queued for page P (drained); POST queues one
  GET  /api/nhat-ky             what the pages saw; POST appends; DELETE clears
  GET  /thu/cookie?nhan=L&dat=V logs the Cookie header under L; sets kv=V
  POST /api/may-chay/bao        runner state report (Bearer token; docs/runner-protocol.md)
  POST /api/may-chay/viec       runner long-poll for jobs (Bearer token)
  POST /api/may-chay/ket-qua    runner result of one job (Bearer token)
  GET  /api/may-chay            recorded reports; DELETE clears
  GET  /api/ho-so               profiles with their live state; POST creates one
  POST /api/ho-so/<id>/<mo|dong|xoa>   queues that job for the saved node
  POST /api/may-chay/giao       queues a raw job {"viec": {...}, "nut"?}
  GET  /api/may-chay/ket-qua    results by job id (?id=X for one)
  POST /api/thu/may-chay        {"gioi_han", "tra_ma"}: the runner's limit, a forced answer
  GET  /api/thu/cap-nhat        update settings and the requests seen
  POST /api/thu/cap-nhat        {"mode", "cho", "tai_giay", "releases"}
  GET  /api/thu/trang           how "/" answers now, how often and when it was asked; POST {"mode"} changes it
  POST /api/dong-bo/<thue|tra|ban|lich-su|can|lay|chot>  the sync store (Bearer token; docs/sync-protocol.md)
  PUT/GET /kho/<id>/<chunk>?het=&ky=   a chunk, through a URL the server signed (directory store)
  GET  /api/ho-so/<id>/lich-su  a synced profile's versions, for the panel
  POST /api/ho-so/<id>/khoi-phuc {"phien_ban"}  queues a restore of that version for the saved node
  GET  /api/thu/dong-bo         the sync store's state; POST {"ttl", "cham_khuc", "tra_ma", "giu_ban",
                                "giu_ngay", "an_han", "chu_ky_don", "don": true} changes its switches / collects now

Tokens are kept in memory to compare the runner's credential; they are never
printed and never answered.

Modules: trang (the central page and its test switches), may_chay (the runner
protocol and the profiles panel), cap_nhat (the update endpoint and archives),
dong_bo (the sync store), kho_khuc (where chunks live:
a directory or an S3-compatible store), may_chu (shared state, request plumbing and routing, the command line).
"""
