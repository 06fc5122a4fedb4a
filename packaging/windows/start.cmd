@echo off
rem Publishes one site with quillmere-tunnel.exe from this folder, and keeps the window open when it ends, so
rem that its last lines can be read. Double-click it and answer its two questions, or give both answers on the
rem command line, as a shortcut or a scheduled task does:
rem
rem     start.cmd my-site.qil C:\Users\me\my-site
rem
rem Flags go first, before the domain:  start.cmd -quiet my-site.qil 8080
setlocal
set "program=%~dp0quillmere-tunnel.exe"
if not "%~2"=="" goto run

echo Quillmere Tunnel publishes one web site on the Quillmere web from this computer.
echo.
set "domain="
set /p "domain=Your domain, for example my-site.qil: "
if "%domain%"=="" goto ended
echo.
echo What to publish: a port of a server running here (8080), its address
echo (http://localhost:8080), or a folder (C:\Users\me\my-site).
set "target="
set /p "target=What to publish: "
if "%target%"=="" goto ended
rem A folder written with a closing backslash would escape the closing quote below.
if "%target:~-1%"=="\" set "target=%target%."
echo.
"%program%" "%domain%" "%target%"
goto ended

:run
"%program%" %*

:ended
echo.
echo Quillmere Tunnel has stopped. Press a key to close this window.
pause >nul
