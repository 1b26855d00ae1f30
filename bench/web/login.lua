-- wrk script: POST /login with the demo credentials (bcrypt at cost 10 on the server).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"admin","password":"' .. (os.getenv("MM_BENCH_PASSWORD") or "Movrik@2025") .. '"}'
