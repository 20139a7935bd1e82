// A request body read into a string that grows with the bytes that arrive.
// Beast's string_body reserves the whole Content-Length as soon as the
// header is in, so a header alone could make the daemon take what it
// announces.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>

namespace rz {

struct GrowingStringBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        // The announced length is not reserved; the parser's body limit
        // still refuses one that is too large.
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            std::size_t n = boost::asio::buffer_size(buffers);
            if (n > body_.max_size() - body_.size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            // append grows the capacity geometrically.
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                boost::asio::const_buffer b = *it;
                body_.append(static_cast<const char*>(b.data()), b.size());
            }
            ec = {};
            return n;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

}  // namespace rz
