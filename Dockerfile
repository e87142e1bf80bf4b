# zephlin on Debian 12: the image runs either mode, e.g.
#   docker build --build-arg ZEPHLIN_COMMIT=$(git rev-parse --short=12 HEAD) -t zephlin .
#   docker run -p 80:8000 -e TUNNELS_MIDDLEWARE_AUTH_TOKEN=... -v /etc/zephlin/token:/run/secrets/token:ro \
#     zephlin server --token-from /run/secrets/token
#   docker run -v ~/.config/zephlin/token:/run/secrets/token:ro --network host \
#     zephlin client --url wss://tunnel.example.com --upstream 127.0.0.1:3000 --token-from /run/secrets/token
# The build stage makes the Debian package (scripts/make-deb); the image installs it, so apt
# brings exactly the libraries it depends on.

FROM debian:bookworm-slim AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config lld ca-certificates \
      libboost1.81-dev libboost-url1.81-dev libcli11-dev libfmt-dev libssl-dev zlib1g-dev \
      libgumbo-dev prometheus-cpp-dev dpkg-dev binutils \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
# The build context has no .git: the commit comes in as an argument.
ARG ZEPHLIN_COMMIT=
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZEPHLIN_BUILD_TESTS=OFF -DZEPHLIN_BUILD_BENCH=OFF -DZEPHLIN_COMMIT="$ZEPHLIN_COMMIT" \
 && cmake --build /build --target zephlin \
 && scripts/make-deb /build/zephlin /out

FROM debian:bookworm-slim
COPY --from=build /out/ /tmp/zephlin-deb/
RUN apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates /tmp/zephlin-deb/*.deb \
 && rm -rf /var/lib/apt/lists/* /tmp/zephlin-deb
# The server's default port; map it with -p. Both modes run as an unprivileged user.
EXPOSE 8000
USER nobody
ENTRYPOINT ["/usr/bin/zephlin"]
CMD ["--help"]
